/*
 * Tests the USB stream and its device layer in two setups: emulated libusb modules on a testbed
 * (UsbEmulated), and a pseudo-terminal standing in for the kernel driver's node (DriverNode). The
 * emulated tests drive the device calls directly to check the family filter, why an open fails,
 * endpoint choice, write chunking, stall and I/O-error handling, read timeouts and state checks.
 * They then run the whole stream with a writer thread and a reader against an echoing module. The
 * node tests check that a present node is used instead of libusb, that an idle read waits before
 * aErrNotReady, the mode checks of a driver record, and that a vanished peer ends in aErrIO.
 */
#include "link/aStreamUSB.h"
#include "platform/qvusb_device.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/QuorvantaUSB.h"
#include "platform/qvusb_driver.h"
#include "testing/pty_pair.h"
#include "testing/usbemu_fixture.h"

namespace {

using usbemu::Endpoint;
using usbemu::Fault;
using usbemu::Interface;
using usbemu::ModuleSpec;
using Clock = std::chrono::steady_clock;

// Handler that sends every byte the module receives straight back to the host, so whatever the
// stream writes becomes readable again in the same order.
void echo(const uint8_t* data, size_t n, usbemu::EmulatedModule& m) { m.toHost(data, n); }

// The defaults give a family device: FamilyTest expects vendor QV_USB_VENDOR_ID with product
// 0x0012 to pass is_quorvanta_device.
ModuleSpec module(const char* serial, uint16_t vendor = QV_USB_VENDOR_ID, uint16_t product = 0x0012) {
  ModuleSpec s;
  s.serial = serial;
  s.vendor = vendor;
  s.product = product;
  return s;
}

// Emulated modules on one testbed. libusb is ended before the testbed goes,
// and the testbed is made only inside the emulation.
class UsbEmulated : public ::testing::Test {
 protected:
  // The stream and the device record are released first, while libusb still runs; only then is
  // libusb ended and the testbed dropped.
  void TearDown() override {
    if (stream != nullptr) aStream_Destroy(&stream);
    if (device != nullptr) qvusb_destroy(&device);
    Quorvanta_libusb_exit();
    bed.reset();
  }
  // The first add creates the testbed, after USBEMU_RUN_EMULATED() has started the emulation;
  // every module a test adds lives on that one testbed.
  usbemu::EmulatedModule& add(const ModuleSpec& spec = ModuleSpec()) {
    if (!bed) bed = std::make_unique<usbemu::Testbed>();
    return bed->add(spec);
  }
  // Each call destroys the previous record first, so a loop of opens holds only one device at a
  // time; a record that cannot be made is reported as aErrResource, as aStream_CreateUSB does.
  aErr open(const char* serial) {
    if (device != nullptr) qvusb_destroy(&device);
    device = qvusb_create_usb(QVUSB_MODE_LIBUSB);
    return device == nullptr ? aErrResource : qvusb_libusb_open(device, serial);
  }
  // Reads one byte through the device, as the stream does.
  aErr get(uint8_t* b) { return qvusb_libusb_get(device, b); }

  std::unique_ptr<usbemu::Testbed> bed;
  aStream* stream = nullptr;
  qvusbDevice* device = nullptr;
};

// All four modules share one serial, so only the vendor and product pair tells them apart; the
// cases expect 0x7FFF to pass and 0x8001 to fail under the family vendor.
TEST_F(UsbEmulated, FamilyTest_VendorAndProductBit) {
  USBEMU_RUN_EMULATED();
  struct Case {
    uint16_t vendor, product;
    bool family;
  } cases[] = {
      {QV_USB_VENDOR_ID, 0x0012, true},
      {QV_USB_VENDOR_ID, 0x7FFF, true},
      {QV_USB_VENDOR_ID, 0x8001, false},
      {0x1234, 0x0012, false},
  };
  for (const auto& c : cases) add(module("00000001", c.vendor, c.product));
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(Quorvanta_libusb_context(), &list);
  int seen = 0;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    for (const auto& c : cases) {
      if (d.idVendor != c.vendor || d.idProduct != c.product) continue;
      ++seen;
      EXPECT_EQ(is_quorvanta_device(list[i]), c.family) << std::hex << c.vendor << ":" << c.product;
    }
  }
  libusb_free_device_list(list, 1);
  // Four matches prove that every case was really enumerated, so the loop cannot pass without
  // checking anything.
  EXPECT_EQ(seen, 4);
  EXPECT_FALSE(is_quorvanta_device(nullptr));
}

// Each module fails for a different reason: a claim that finds the interface busy, an interface of
// subclass 0x00, an in endpoint that is isochronous, a foreign vendor, and a serial reported in
// lower case, which "0000ABCD" does not match.
TEST_F(UsbEmulated, Open_ReportsWhyAModuleCannotBeUsed) {
  USBEMU_RUN_EMULATED();
  add(module("00000001")).busyClaim = true;
  ModuleSpec noInterface = module("00000002");
  noInterface.interfaces[0].subclass = 0x00;
  add(noInterface);
  ModuleSpec noIn = module("00000003");
  noIn.interfaces[0].endpoints = {{0x01}, {0x81, 0x01}};  // the in endpoint is isochronous
  add(noIn);
  add(module("00000004", 0x1234));
  add(module("0000abcd"));
  add(module("00000006"));

  struct Case {
    const char* serial;
    aErr expect;
  } cases[] = {
      {"00000001", aErrBusy},          {"00000002", aErrConfiguration}, {"00000003", aErrConfiguration},
      {"00000004", aErrNotFound},      {"0000ABCD", aErrNotFound},      {"00000007", aErrNotFound},
      {"00000006", aErrNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.serial), c.expect) << c.serial;
    // After a failed open the record shows where it stopped: aErrNotFound leaves it QVUSB_CREATED,
    // any other failure QVUSB_CLOSED, and success QVUSB_READY.
    EXPECT_EQ(device->state, c.expect == aErrNone ? QVUSB_READY : (c.expect == aErrNotFound ? QVUSB_CREATED
                                                                                            : QVUSB_CLOSED))
        << c.serial;
    EXPECT_EQ(device->handle != nullptr, c.expect == aErrNone) << c.serial << ": handle left open";
  }
}

// Endpoints are {address, type, max packet}. The subclass-0x00 interface is skipped, and both
// matching entries are interface 1; the expected 0x84/32 and 0x04/16 come from the second
// (alternate 1), and its isochronous 0x05 is passed over.
TEST_F(UsbEmulated, EndpointSearch_LastMatchingInterfaceWins) {
  USBEMU_RUN_EMULATED();
  ModuleSpec s = module("00000001");
  Interface foreign;
  foreign.number = 0;
  foreign.subclass = 0x00;
  foreign.endpoints = {{0x02}, {0x82}};
  Interface first;
  first.number = 1;
  first.endpoints = {{0x03, 0x02, 64}, {0x83, 0x02, 64}};
  Interface second = first;
  second.alternate = 1;
  // Interrupt endpoints count; an isochronous one does not.
  second.endpoints = {{0x84, 0x03, 32}, {0x05, 0x01, 256}, {0x04, 0x03, 16}};
  s.interfaces = {foreign, first, second};
  add(s);
  ASSERT_EQ(open("00000001"), aErrNone);
  EXPECT_EQ(device->interfaceNumber, 1);
  EXPECT_EQ(device->inEndpoint, 0x84);
  EXPECT_EQ(device->outEndpoint, 0x04);
  EXPECT_EQ(device->inMaxPacket, 32);
  EXPECT_EQ(device->outMaxPacket, 16);
}

// "00000512" keeps the default endpoints, which the cases treat as 512-byte packets: chunks stop
// at 511 there, so 1024 bytes go as 511+511+2 and 512 as 511+1. The 64-byte module splits 150 into
// 64+64+22.
TEST_F(UsbEmulated, Write_ChunksByPacketSizeAndNeverSends512) {
  USBEMU_RUN_EMULATED();
  ModuleSpec small = module("00000064");
  small.interfaces[0].endpoints = {{0x01, 0x02, 64}, {0x81, 0x02, 64}};
  auto& fast = add(module("00000512"));
  auto& slow = add(small);
  struct Case {
    usbemu::EmulatedModule* m;
    const char* serial;
    size_t length;
    std::vector<size_t> chunks;
  } cases[] = {
      {&fast, "00000512", 1024, {511, 511, 2}},
      {&fast, "00000512", 512, {511, 1}},
      {&fast, "00000512", 511, {511}},
      {&fast, "00000512", 1, {1}},
      {&slow, "00000064", 150, {64, 64, 22}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(open(c.serial), aErrNone);
    // The same module serves several cases, so only the transfers and bytes added by this write
    // are compared.
    const size_t before = c.m->outTransferSizes().size();
    std::string data(c.length, '\0');
    // A pattern of i*7 makes dropped, repeated or reordered bytes visible in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const size_t receivedBefore = c.m->received().size();
    ASSERT_EQ(qvusb_libusb_write(device, data.data(), data.size()), aErrNone) << c.length;
    const auto sizes = c.m->outTransferSizes();
    EXPECT_EQ(std::vector<size_t>(sizes.begin() + static_cast<long>(before), sizes.end()), c.chunks) << c.length;
    EXPECT_EQ(c.m->received().substr(receivedBefore), data) << c.length;
  }
}

// A stalled write is retried after the halt is cleared and still succeeds. A stalled read clears
// the halt but delivers nothing (aErrNotReady), and the next read gets the byte. clearedHalts
// counts both, so 1 then 2.
TEST_F(UsbEmulated, Stall_IsClearedAndTheTransferRetried) {
  USBEMU_RUN_EMULATED();
  auto& m = add(module("00000001"));
  ASSERT_EQ(open("00000001"), aErrNone);

  m.failOut(Fault::Stall, 1);
  EXPECT_EQ(qvusb_libusb_write(device, "abc", 3), aErrNone);
  EXPECT_EQ(m.received(), "abc");
  EXPECT_EQ(m.clearedHalts(), 1);

  m.failIn(Fault::Stall, 1);
  m.toHost("z");
  uint8_t b = 0;
  EXPECT_EQ(get(&b), aErrNotReady);
  EXPECT_EQ(m.clearedHalts(), 2);
  EXPECT_EQ(get(&b), aErrNone);
  EXPECT_EQ(b, 'z');

  // A halt that cannot be cleared is an I/O error, swallowed while it is rare.
  m.clearHaltFails = true;
  m.failOut(Fault::Stall, 1);
  // The halt stays uncleared: the write reports aErrNotReady and the record counts one error
  // instead of failing.
  EXPECT_EQ(qvusb_libusb_write(device, "d", 1), aErrNotReady);
  EXPECT_EQ(device->errorCount, 1);
}

// Ten stalls in a row end the write with aErrWrite after ten cleared halts; the next write
// succeeds, so giving up does not fail the device.
TEST_F(UsbEmulated, Write_GivesUpAfterTenFailedTransfers) {
  USBEMU_RUN_EMULATED();
  auto& m = add(module("00000001"));
  ASSERT_EQ(open("00000001"), aErrNone);
  m.failOut(Fault::Stall, 10);
  EXPECT_EQ(qvusb_libusb_write(device, "abc", 3), aErrWrite);
  EXPECT_EQ(m.clearedHalts(), 10);
  EXPECT_EQ(qvusb_libusb_write(device, "abc", 3), aErrNone);
}

// The first round of three swallowed errors plus one success shows the count starts again. In the
// second round, four errors give aErrNotReady with b untouched and the fifth gives aErrIO and
// QVUSB_FAILED, after which reads and writes keep failing even with data waiting and no byte
// reaches the module.
TEST_F(UsbEmulated, IOErrors_FourSwallowedFifthFailsTheDeviceForGood) {
  USBEMU_RUN_EMULATED();
  auto& m = add(module("00000001"));
  ASSERT_EQ(open("00000001"), aErrNone);
  uint8_t b = 0x55;

  // A success in between resets the count.
  m.failIn(Fault::IOError, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(&b), aErrNotReady) << i;
  m.toHost("a");
  ASSERT_EQ(get(&b), aErrNone);
  EXPECT_EQ(b, 'a');

  m.failIn(Fault::IOError, 5);
  b = 0x55;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(get(&b), aErrNotReady) << "swallowed error " << i << " must deliver no byte";
    EXPECT_EQ(b, 0x55);
  }
  EXPECT_EQ(get(&b), aErrIO);
  EXPECT_EQ(device->state, QVUSB_FAILED);
  m.toHost("b");
  EXPECT_EQ(get(&b), aErrIO);
  EXPECT_EQ(qvusb_libusb_write(device, "x", 1), aErrIO);
  EXPECT_EQ(m.received(), "");
}

// With holdIn the module holds back its in transfers, so the first read times out as aErrNotReady.
// Once "xyz" is queued, a read still gets 'x', and 'y' and 'z' follow in order after the hold is
// lifted.
TEST_F(UsbEmulated, Read_TimeOutGivesNotReadyOrTheBytesThatArrived) {
  USBEMU_RUN_EMULATED();
  auto& m = add(module("00000001"));
  ASSERT_EQ(open("00000001"), aErrNone);
  m.holdIn = true;
  uint8_t b = 0;
  EXPECT_EQ(get(&b), aErrNotReady);
  m.toHost("xyz");
  EXPECT_EQ(get(&b), aErrNone);
  EXPECT_EQ(b, 'x');
  m.holdIn = false;
  EXPECT_EQ(get(&b), aErrNone);
  EXPECT_EQ(b, 'y');
  EXPECT_EQ(get(&b), aErrNone);
  EXPECT_EQ(b, 'z');
}

// Only the fifth read's result is kept; by then the vanished module must have turned into aErrIO.
TEST_F(UsbEmulated, UnpluggedModule_ReadsFail) {
  USBEMU_RUN_EMULATED();
  auto& m = add(module("00000001"));
  ASSERT_EQ(open("00000001"), aErrNone);
  m.failIn(Fault::Gone, 100);
  uint8_t b;
  aErr err = aErrNotReady;
  for (int i = 0; i < 5; ++i) err = get(&b);
  EXPECT_EQ(err, aErrIO);
}

// A libusb record refuses driver calls with aErrMode, and a write before opening gives
// aErrNotReady. After a close through the generic calls, reads and writes give aErrConnection.
// Destroy nulls the pointer, so a second destroy sees null and gives aErrParam.
TEST_F(UsbEmulated, StateAndModeChecks) {
  USBEMU_RUN_EMULATED();
  add(module("00000001"));
  uint8_t b;
  device = qvusb_create_usb(QVUSB_MODE_LIBUSB);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(qvusb_libusb_write(device, "a", 1), aErrNotReady) << "created, not opened";
  EXPECT_EQ(qvusb_driver_get(device, &b), aErrMode);
  EXPECT_EQ(qvusb_driver_close(device), aErrMode);
  EXPECT_EQ(qvusb_libusb_close(device), aErrMode) << "nothing open";
  ASSERT_EQ(qvusb_open_quorvanta_device(device, "00000001"), aErrNone);
  ASSERT_EQ(qvusb_close_quorvanta_device(device), aErrNone);
  EXPECT_EQ(device->state, QVUSB_CLOSED);
  EXPECT_EQ(qvusb_write_to_device(device, "a", 1), aErrConnection);
  EXPECT_EQ(qvusb_get_from_device(device, &b), aErrConnection);
  EXPECT_EQ(qvusb_destroy(&device), aErrNone);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(qvusb_destroy(&device), aErrParam);
}

// aStream_CreateUSB formats 0xABCD as "0000ABCD", the serial given here. A writer thread sends 600
// bytes in 30-byte writes while this thread reads byte by byte for at most 20 seconds. The echo
// must bring back every byte in order, and destroying the stream releases the module exactly once.
TEST_F(UsbEmulated, Stream_ReaderAndWriterThreadsShareTheModule) {
  USBEMU_RUN_EMULATED();
  auto& m = add(module("0000ABCD"));
  m.setHandler(echo);
  ASSERT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrNone);
  std::string sent;
  // Letters a to z repeated, 600 bytes, which is 20 writes of 30.
  for (int i = 0; i < 600; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    for (size_t i = 0; i < sent.size(); i += 30) aStream_Write(stream, sent.data() + i, 30);
  });
  std::string back;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (back.size() < sent.size() && Clock::now() < end) {
    uint8_t b;
    if (aStream_Read(stream, &b, 1) == aErrNone) back.push_back(static_cast<char>(b));
  }
  writer.join();
  EXPECT_EQ(back, sent);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  EXPECT_EQ(m.releases(), 1);
}

// s starts non-null so the test shows that *out is cleared even when the call fails with
// aErrParam.
TEST(UsbStream, CreateRefusesNoOutputAndSerialZero) {
  aStream* s = reinterpret_cast<aStream*>(0x1);
  EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(aStream_CreateUSB(0xABCD, nullptr), aErrParam);
}

// The kernel driver's node, played by a pseudo-terminal linked into a
// temporary node directory.
class DriverNode : public ::testing::Test {
 protected:
  // A temporary directory holds a link named for serial 0000ABCD that points to the
  // pseudo-terminal; pointing the driver's node directory there makes
  // qvusb_is_kernel_driver_installed find it.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-usbnode-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The driver passes bytes unchanged: the terminal is raw.
    ASSERT_TRUE(pty.ok());
    master = pty.master();
    node = dir + "/quorvanta.0000ABCD";
    ASSERT_EQ(symlink(pty.path(), node.c_str()), 0);
    qvusb_driver_SetNodeDirectory(dir.c_str());
  }
  // The node directory override is cleared before the link and the directory are removed.
  void TearDown() override {
    if (stream != nullptr) aStream_Destroy(&stream);
    qvusb_driver_SetNodeDirectory(nullptr);
    unlink(node.c_str());
    rmdir(dir.c_str());
  }
  qvtest::PtyPair pty{true};
  std::string dir, node;
  int master = -1;
  aStream* stream = nullptr;
};

// 0xABCE has no link, so it is not reported as installed. Bytes written to the stream appear at
// the master side, and bytes written there come back through the stream, polled past aErrNotReady
// for up to 2 seconds.
TEST_F(DriverNode, PresentNode_IsUsedInsteadOfLibusb) {
  EXPECT_TRUE(qvusb_is_kernel_driver_installed(0xABCD));
  EXPECT_FALSE(qvusb_is_kernel_driver_installed(0xABCE));
  // No emulated USB device exists, so only the node can make this succeed.
  ASSERT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrNone);
  ASSERT_EQ(aStream_Write(stream, "ping", 4), aErrNone);
  char got[4] = {};
  ASSERT_EQ(read(master, got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(write(master, "pong", 4), 4);
  char back[4] = {};
  aErr err;
  const auto end = Clock::now() + std::chrono::seconds(2);
  while ((err = aStream_Read(stream, back, 4)) == aErrNotReady && Clock::now() < end) {
  }
  ASSERT_EQ(err, aErrNone);
  EXPECT_EQ(std::string(back, 4), "pong");
}

// The lower bound is half of aSTREAM_READ_WAIT_MS: a read that returns at once fails it, while
// scheduling jitter does not.
TEST_F(DriverNode, IdleRead_WaitsBeforeNotReady) {
  ASSERT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrNone);
  uint8_t b;
  const auto start = Clock::now();
  EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(aSTREAM_READ_WAIT_MS / 2));
}

// A driver record refuses libusb calls with aErrMode, closing a node never opened returns
// aErrNone, and a serial without a link fails with aErrIO. After a close, fd is -1 and a read
// gives aErrMode, not the aErrConnection a closed libusb record gives in StateAndModeChecks.
TEST_F(DriverNode, DeviceRecord_ModeAndCloseChecks) {
  qvusbDevice* d = qvusb_create_usb(QVUSB_MODE_DRIVER);
  ASSERT_NE(d, nullptr);
  uint8_t b;
  EXPECT_EQ(qvusb_driver_write(d, "a", 1), aErrMode) << "not open";
  EXPECT_EQ(qvusb_libusb_get(d, &b), aErrMode);
  EXPECT_EQ(qvusb_libusb_open(d, "0000ABCD"), aErrMode);
  EXPECT_EQ(qvusb_driver_close(d), aErrNone) << "closing a closed node";
  EXPECT_EQ(qvusb_open_quorvanta_device(d, "0000ABCE"), aErrIO) << "missing node";
  ASSERT_EQ(qvusb_open_quorvanta_device(d, "0000ABCD"), aErrNone);
  EXPECT_EQ(qvusb_close_quorvanta_device(d), aErrNone);
  EXPECT_EQ(d->state, QVUSB_CLOSED);
  EXPECT_EQ(d->fd, -1);
  EXPECT_EQ(qvusb_get_from_device(d, &b), aErrMode);
  EXPECT_EQ(qvusb_destroy(&d), aErrNone);
}

// With both ends of the pseudo-terminal closed, reads that still report aErrNotReady are retried
// up to five times; the result must end as aErrIO.
TEST_F(DriverNode, OtherSideGone_ReadFails) {
  ASSERT_EQ(aStream_CreateUSB(0xABCD, &stream), aErrNone);
  pty.close_terminal();
  pty.close_master();
  master = -1;
  uint8_t b;
  aErr err = aErrNotReady;
  for (int i = 0; i < 5 && err == aErrNotReady; ++i) err = aStream_Read(stream, &b, 1);
  EXPECT_EQ(err, aErrIO);
}

}  // namespace
