#include "link/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// _interfaceLock: held across calls (set ... unlock), so it is a flag guarded
// by a mutex rather than a mutex held by the caller, which lets a release
// from the wrong thread be refused instead of corrupting the lock.
struct InterfaceLock {
  std::mutex m;
  std::condition_variable freed;
  bool held = false;
  std::thread::id owner;
};

InterfaceLock& _interfaceLock() {
  static InterfaceLock lock;
  return lock;
}

// The setting a discovery replaced. Written while _interfaceLock is held, under
// its guard mutex so that a reader on another thread sees a whole text.
std::string& _backupInterface() {
  static std::string backup = [] {
    std::string s;
    s.reserve(100);
    return s;
  }();
  return backup;
}

// Guards reading czmq's setting against a concurrent change (czmq frees the
// old text when it is replaced).
std::mutex& sSettingMutex() {
  static std::mutex m;
  return m;
}

void sLock() {
  InterfaceLock& l = _interfaceLock();
  std::unique_lock<std::mutex> g(l.m);
  l.freed.wait(g, [&] { return !l.held; });
  l.held = true;
  l.owner = std::this_thread::get_id();
}

bool sUnlock() {
  InterfaceLock& l = _interfaceLock();
  {
    std::lock_guard<std::mutex> g(l.m);
    if (!l.held || l.owner != std::this_thread::get_id()) return false;
    l.held = false;
    l.owner = std::thread::id();
  }
  l.freed.notify_one();
  return true;
}

bool sHolds() {
  InterfaceLock& l = _interfaceLock();
  std::lock_guard<std::mutex> g(l.m);
  return l.held && l.owner == std::this_thread::get_id();
}

bool sAcceptable(const char* text) {
  if (text == nullptr) return false;
  if (text[0] == 0 || std::strcmp(text, "*") == 0) return true;
  in_addr a;
  return inet_pton(AF_INET, text, &a) == 1;
}

void sSet(const char* text) {
  std::lock_guard<std::mutex> g(sSettingMutex());
  zsys_set_interface(text);
}

std::string sGet() {
  std::lock_guard<std::mutex> g(sSettingMutex());
  const char* s = zsys_interface();
  return s != nullptr ? std::string(s) : std::string();
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* text) {
  if (!sAcceptable(text)) return false;
  sLock();
  sSet(text);
  return true;
}

bool zBeaconInterface_unlock() { return sUnlock(); }

bool zBeaconInterface_backupSetAndLock(const char* text) {
  if (!sAcceptable(text)) return false;
  sLock();
  {
    std::lock_guard<std::mutex> g(_interfaceLock().m);
    _backupInterface() = sGet();
  }
  sSet(text);
  return true;
}

bool zBeaconInterface_restoreAndUnlock() {
  if (!sHolds()) return false;
  sSet(_backupInterface().c_str());
  return sUnlock();
}

std::string zBeaconInterface_get() { return sGet(); }

std::string zBeaconInterface_getAndLock() {
  sLock();
  return sGet();
}

std::string zBeaconInterface_getBackup() {
  // The backup is written under the lock; read it under the same guard that
  // orders the lock's state.
  std::lock_guard<std::mutex> g(_interfaceLock().m);
  return _backupInterface();
}

std::string zBeaconInterface_getBackupAndLock() {
  sLock();
  std::lock_guard<std::mutex> g(_interfaceLock().m);
  return _backupInterface();
}
