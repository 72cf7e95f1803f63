// The interface czmq's beacon works on, and the lock that keeps it steady.
//
// czmq reads one process-wide interface setting when a beacon starts. Two
// beacons on different interfaces (a discovery and a link server, or two
// discoveries) must therefore not start at the same time: whoever changes the
// setting holds `_interfaceLock` until its beacon has started (discovery:
// until it is destroyed), and puts the previous setting back before
// releasing it.
//
// The lock is not recursive and belongs to the thread that took it: only that
// thread releases it (a release from any other thread is refused). Taking it
// twice on one thread blocks for ever, as any plain mutex would.
//
// Accepted settings: a dotted IPv4 address, "" (czmq's default: the first
// interface it lists) or "*" (every interface).
#pragma once

#include <string>

// Takes the lock and sets `text`. False, without touching the lock, for a
// null or malformed text (an interface name such as "eth0" included).
bool zBeaconInterface_setAndLock(const char* text);
// Releases the lock; false when the calling thread does not hold it.
bool zBeaconInterface_unlock();

// As zBeaconInterface_setAndLock, but first saves the current setting.
bool zBeaconInterface_backupSetAndLock(const char* text);
// Puts the saved setting back and releases the lock; false (and nothing
// changed) when the calling thread does not hold it.
bool zBeaconInterface_restoreAndUnlock();

// The current setting.
std::string zBeaconInterface_get();
// Takes the lock, then returns the current setting; release with
// zBeaconInterface_unlock.
std::string zBeaconInterface_getAndLock();
// The setting saved by the last zBeaconInterface_backupSetAndLock.
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();
