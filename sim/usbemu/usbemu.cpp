/*
 * Emulates USB modules for libusb by answering usbfs ioctls on umockdev device nodes. Testbed::add
 * writes each module's device record, with descriptors built from its ModuleSpec, and attaches an
 * ioctl handler; onIoctl sends each request to one step method. Submitted transfers become Urb
 * records: control and out transfers finish at once, in transfers wait in pendingIn_ until
 * completeInUrbs can fill them from toHost_ or the source, and finished ones wait in done_ until a
 * reap hands them back oldest first. Fault counters, the gone flag and the observation buffers are
 * shared with test threads under lock_, which is released before the out handler runs.
 */
#include "sim/usbemu/usbemu.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/usbemu/UsbWire.h"

namespace usbemu {

ModuleSpec::ModuleSpec() : vendor(wire::kVendorId) {}

namespace {

// Appends v little-endian, low byte first, as USB descriptors store 16-bit fields: 0x1234 becomes
// 0x34, 0x12.
void put16(std::vector<uint8_t>& d, uint16_t v) {
  d.push_back(static_cast<uint8_t>(v & 0xFF));
  d.push_back(static_cast<uint8_t>(v >> 8));
}

// The 18-byte standard device descriptor: length, type 1, USB 2.0, class left to the interfaces,
// 64-byte control packets, then vendor, product and device release 1.00.
std::vector<uint8_t> deviceDescriptor(const ModuleSpec& s) {
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  put16(d, s.vendor);
  put16(d, s.product);
  put16(d, 0x0100);
  d.insert(d.end(), {1, 2, 3, 1});  // manufacturer, product, serial strings; one configuration
  return d;
}

// The configuration descriptor followed by each interface and its endpoint descriptors in spec
// order; the header is built last because its total length depends on the body.
std::vector<uint8_t> configDescriptor(const ModuleSpec& s) {
  std::vector<uint8_t> body;
  uint8_t numbers = 0;
  for (const auto& i : s.interfaces) {
    // Alternate settings share their interface number, so only alternate 0 is counted: interfaces
    // (0, alt 0), (0, alt 1), (1, alt 0) give 2.
    if (i.alternate == 0) ++numbers;
    body.insert(body.end(), {9, 4, i.number, i.alternate, static_cast<uint8_t>(i.endpoints.size()), i.cls,
                             i.subclass, i.protocol, 0});
    for (const auto& e : i.endpoints) {
      body.insert(body.end(), {7, 5, e.address, e.attributes});
      put16(body, e.maxPacket);
      // The interval byte: 1 for interrupt endpoints, 0 for all others.
      body.push_back(e.attributes == wire::kInterrupt ? 1 : 0);
    }
  }
  std::vector<uint8_t> d = {9, 2};
  // Total length covers header and body: one interface with two endpoints gives 9 + 9 + 2 * 7 =
  // 32.
  put16(d, static_cast<uint16_t>(9 + body.size()));
  d.insert(d.end(), {numbers, 1, 0, 0x80, 50});
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// Uppercase hex, two digits per byte; b holds the two digits and the terminator.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02X", v);
    out += b;
  }
  return out;
}

std::vector<uint8_t> stringDescriptor(const std::string& text) {
  // Length byte, type 3, then each char widened to a 16-bit little-endian unit: "AB" gives {6, 3,
  // 'A', 0, 'B', 0}.
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) put16(d, static_cast<uint8_t>(c));
  return d;
}

// The negative errno that usbfs puts in a finished transfer's status; None gives 0, success.
int urbStatus(Fault f) {
  switch (f) {
    case Fault::Stall: return -EPIPE;
    case Fault::IOError: return -EPROTO;
    case Fault::Gone: return -ENODEV;
    case Fault::None: break;
  }
  return 0;
}

}  // namespace

// One submitted transfer, kept until the host reaps it.
struct EmulatedModule::Urb {
  UMockdevIoctlData* urb = nullptr;     // the request record in the host's memory
  UMockdevIoctlData* buffer = nullptr;  // its data buffer (a child of urb)
  // Both references are owned; the buffer is released before the record it was resolved from.
  ~Urb() {
    if (buffer != nullptr) g_object_unref(buffer);
    if (urb != nullptr) g_object_unref(urb);
  }
  // The host's usbdevfs_urb itself; finish writes status and length there, where the host reads
  // them after reaping.
  usbdevfs_urb* record() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  void finish(int status, int length) {
    record()->status = status;
    record()->actual_length = length;
  }
};

// Swapped under lock_ so umockdev's thread, which reads handler_ under the same lock, never sees a
// half-assigned function.
void EmulatedModule::setHandler(Handler handler) {
  std::lock_guard<std::mutex> hold(lock_);
  handler_ = std::move(handler);
}

void EmulatedModule::setSource(Source source) {
  std::lock_guard<std::mutex> hold(lock_);
  source_ = std::move(source);
}

// Feeds the queue completeInUrbs and discardUrb drain; only setGone(true) clears it.
void EmulatedModule::toHost(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  toHost_.append(reinterpret_cast<const char*>(data), length);
}

// Replaces any count left from an earlier call; a count of 0 or less arms nothing, since takeFault
// then returns None at once.
void EmulatedModule::failOut(Fault fault, int transfers) {
  std::lock_guard<std::mutex> hold(lock_);
  outFault_ = fault;
  outFaultCount_ = transfers;
}

void EmulatedModule::failIn(Fault fault, int transfers) {
  std::lock_guard<std::mutex> hold(lock_);
  inFault_ = fault;
  inFaultCount_ = transfers;
}

std::string EmulatedModule::serial() const {
  std::lock_guard<std::mutex> hold(lock_);
  return spec_.serial;
}

void EmulatedModule::setSerial(const std::string& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  spec_.serial = serial;
}

void EmulatedModule::setGone(bool gone) {
  std::lock_guard<std::mutex> hold(lock_);
  gone_ = gone;
  // Whatever was on its way to the host is lost with the device.
  if (gone) toHost_.clear();
}

std::vector<size_t> EmulatedModule::outTransferSizes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return outSizes_;
}

std::string EmulatedModule::received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

// Under lock_.
Fault EmulatedModule::takeFault(bool in) {
  // Example: after failIn(Stall, 2) the first two in transfers get Stall, the count reaching 0
  // resets the fault, and the third gets None.
  Fault& f = in ? inFault_ : outFault_;
  int& n = in ? inFaultCount_ : outFaultCount_;
  if (f == Fault::None || n <= 0) return Fault::None;
  const Fault taken = f;
  if (--n == 0) f = Fault::None;
  return taken;
}

// Under lock_: hands queued bytes to waiting in transfers.
void EmulatedModule::completeInUrbs() {
  // Oldest first, stopping at the first transfer that cannot finish, so bytes reach the host in
  // submission order.
  while (!pendingIn_.empty()) {
    auto& u = pendingIn_.front();
    // Gone outranks the counters and faults are checked before holdIn, so an unplug or an armed
    // fault still ends held transfers.
    const Fault f = gone_ ? Fault::Gone : takeFault(true);
    if (f != Fault::None) {
      u->finish(urbStatus(f), 0);
    } else if (holdIn) {
      return;
    } else {
      // The source is asked only when the queue is empty, for at most one chunk or the transfer's
      // buffer, whichever is smaller.
      if (toHost_.empty() && source_) {
        uint8_t more[wire::kInChunk];
        const size_t n = source_(more, std::min<size_t>(sizeof more, static_cast<size_t>(u->buffer->data_len)));
        toHost_.append(reinterpret_cast<const char*>(more), n);
      }
      // Nothing to hand out: the transfer stays pending until a later submit or reap calls here
      // again.
      if (toHost_.empty()) return;
      // Example: 700 queued bytes and a 512-byte buffer deliver 512 now and leave 188 for the next
      // transfer.
      const size_t n = std::min<size_t>(toHost_.size(), static_cast<size_t>(u->buffer->data_len));
      memcpy(u->buffer->data, toHost_.data(), n);
      toHost_.erase(0, n);
      u->finish(0, static_cast<int>(n));
    }
    done_.push_back(u);
    pendingIn_.erase(pendingIn_.begin());
  }
}

// Returns 1 for every request, so each is reported handled; unknown requests fail with ENOTTY.
int EmulatedModule::onIoctl(void* c) {
  auto* client = static_cast<UMockdevIoctlClient*>(c);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GET_CAPABILITIES: getCapabilities(client, arg); break;
    case USBDEVFS_CLAIMINTERFACE: claimInterface(client); break;
    case USBDEVFS_RELEASEINTERFACE: releaseInterface(client); break;
    case USBDEVFS_CLEAR_HALT: clearHalt(client); break;
    case USBDEVFS_SUBMITURB: submitUrb(client, arg); break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reapUrb(client, arg); break;
    case USBDEVFS_DISCARDURB: discardUrb(client, arg); break;
    default: umockdev_ioctl_client_complete(client, -1, ENOTTY); break;
  }
  return 1;
}

namespace {

// Every path through the request steps ends with one call here, which answers the host's ioctl
// with result and errno.
void complete(void* client, long result, int error) {
  umockdev_ioctl_client_complete(static_cast<UMockdevIoctlClient*>(client), result, error);
}

}  // namespace

void EmulatedModule::getCapabilities(void* client, void* a) {
  auto* arg = static_cast<UMockdevIoctlData*>(a);
  const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
  GError* error = nullptr;
  // The argument points at the host's 32-bit capability variable; the word is copied into it, or
  // EFAULT if it cannot be mapped.
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof caps, &error);
  g_clear_error(&error);
  if (out == nullptr) return complete(client, -1, EFAULT);
  memcpy(out->data, &caps, sizeof caps);
  g_object_unref(out);
  complete(client, 0, 0);
}

void EmulatedModule::claimInterface(void* client) {
  // Gone is checked before busyClaim, so an unplugged module reports ENODEV even while claims are
  // set busy; only successful claims are counted.
  if (gone_) return complete(client, -1, ENODEV);
  if (busyClaim) return complete(client, -1, EBUSY);
  ++claims_;
  complete(client, 0, 0);
}

void EmulatedModule::releaseInterface(void* client) {
  // Succeeds and is counted even while the module is gone.
  ++releases_;
  complete(client, 0, 0);
}

void EmulatedModule::clearHalt(void* client) {
  // With clearHaltFails set, clearedHalts does not move.
  if (clearHaltFails) return complete(client, -1, EPROTO);
  ++clearedHalts_;
  complete(client, 0, 0);
}

std::vector<uint8_t> EmulatedModule::controlReply(const uint8_t* setup) const {
  // Only standard device-to-host GET_DESCRIPTOR is answered; setup byte 3 is the descriptor type
  // and byte 2 its index, the high and low halves of wValue.
  if (setup[0] != wire::kRequestTypeIn || setup[1] != wire::kGetDescriptor) return {};
  const uint8_t kind = setup[3], index = setup[2];
  if (kind == wire::kDeviceDescriptor) return deviceDescriptor(spec_);
  if (kind == wire::kConfigDescriptor) return configDescriptor(spec_);
  if (kind != wire::kStringDescriptor) return {};
  switch (index) {
    case 0: return {4, 3, 0x09, 0x04};  // one language: US English
    case wire::kManufacturerString: return stringDescriptor(wire::kManufacturer);
    case wire::kProductString: return stringDescriptor(wire::kProduct);
    // Read under lock_ from submitUrb, so setSerial takes effect at the next descriptor request.
    case wire::kSerialString: return stringDescriptor(spec_.serial);
    default: return {};
  }
}

void EmulatedModule::submitUrb(void* client, void* a) {
  // The argument is the address of the request record, whose buffer field
  // points at the data.
  auto* arg = static_cast<UMockdevIoctlData*>(a);
  GError* error = nullptr;
  auto u = std::make_shared<Urb>();
  // The record is mapped first, then the buffer through the record's buffer pointer with
  // buffer_length bytes; if either fails the submit ends with EFAULT.
  u->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
  if (u->urb != nullptr) {
    u->buffer = umockdev_ioctl_data_resolve(u->urb, offsetof(usbdevfs_urb, buffer),
                                            static_cast<gsize>(u->record()->buffer_length), &error);
  }
  g_clear_error(&error);
  if (u->buffer == nullptr) return complete(client, -1, EFAULT);
  usbdevfs_urb* r = u->record();
  const bool control = r->type == USBDEVFS_URB_TYPE_CONTROL;
  // Control transfers are answered at once whatever their endpoint's direction bit says.
  const bool in = (r->endpoint & wire::kEndpointIn) != 0 && !control;

  std::unique_lock<std::mutex> hold(lock_);
  // Once gone, control and out transfers fail at once; in transfers still queue and get their Gone
  // status from completeInUrbs.
  if (gone_ && !in) {
    u->finish(urbStatus(Fault::Gone), 0);
  } else if (control) {
    const uint8_t* setup = u->buffer->data;
    // wLength, the most the host asked for, little-endian in setup bytes 6 and 7.
    const uint16_t wanted = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    const std::vector<uint8_t> reply = controlReply(setup);
    if (reply.empty()) {
      u->finish(-EPIPE, 0);
    } else {
      // The smallest of reply size, wLength and the buffer space after the setup packet: a 32-byte
      // configuration descriptor asked for with wLength 9 returns 9 bytes; actual_length excludes
      // the setup packet.
      const size_t n = std::min<size_t>({reply.size(), wanted, static_cast<size_t>(r->buffer_length) - wire::kSetupSize});
      memcpy(u->buffer->data + wire::kSetupSize, reply.data(), n);
      u->finish(0, static_cast<int>(n));
    }
  } else if (in) {
    // Completed once bytes for the host are there (or a fault is due).
    pendingIn_.push_back(u);
    completeInUrbs();
    // The submit succeeds while the transfer waits; its outcome reaches the host only by reaping.
    return complete(client, 0, 0);
  } else if (const Fault f = takeFault(false); f != Fault::None) {
    u->finish(urbStatus(f), 0);
  } else {
    // An out transfer always consumes its whole buffer.
    const size_t n = static_cast<size_t>(r->buffer_length);
    outSizes_.push_back(n);
    received_.append(reinterpret_cast<const char*>(u->buffer->data), n);
    u->finish(0, static_cast<int>(n));
    // The handler answers through toHost(), which takes the lock.
    Handler handler = handler_;
    // A private copy, so the handler never reads the host's buffer once the lock is dropped and
    // the transfer can be reaped.
    const std::string block(reinterpret_cast<const char*>(u->buffer->data), n);
    done_.push_back(u);
    // Dropped before the handler, which re-enters through toHost() and would otherwise block on
    // the non-recursive lock_.
    hold.unlock();
    if (handler) handler(reinterpret_cast<const uint8_t*>(block.data()), block.size(), *this);
    return complete(client, 0, 0);
  }
  done_.push_back(u);
  complete(client, 0, 0);
}

void EmulatedModule::reapUrb(void* client, void* a) {
  auto* arg = static_cast<UMockdevIoctlData*>(a);
  std::shared_ptr<Urb> u;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Waiting in transfers are retried on every reap, which is how bytes queued by toHost() or
    // made by the source reach a transfer already submitted.
    completeInUrbs();
    if (!done_.empty()) {
      u = done_.front();
      done_.erase(done_.begin());
    }
  }
  // Both the blocking and the non-blocking reap answer EAGAIN at once when nothing is finished.
  if (!u) return complete(client, -1, EAGAIN);
  // The argument is the address of the host's pointer variable: resolve
  // that slot, then point it at the finished request record.
  GError* error = nullptr;
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
  g_clear_error(&error);
  if (slot == nullptr) return complete(client, -1, EFAULT);
  // Stores the record's host address in the host's pointer variable, the way usbfs reports which
  // transfer finished.
  umockdev_ioctl_data_set_ptr(slot, 0, u->urb);
  g_object_unref(slot);
  complete(client, 0, 0);
}

void EmulatedModule::discardUrb(void* client, void* a) {
  // The argument is the request record's address in the host.
  auto* arg = static_cast<UMockdevIoctlData*>(a);
  gulong addr = 0;
  // The argument's bytes are the record's address itself; at most sizeof(gulong) of them are read.
  memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, static_cast<size_t>(arg->data_len)));
  std::lock_guard<std::mutex> hold(lock_);
  // Only waiting in transfers can be cancelled; finished ones and unknown addresses give EINVAL.
  const auto it = std::find_if(pendingIn_.begin(), pendingIn_.end(),
                               [addr](const auto& p) { return p->urb->client_addr == addr; });
  if (it == pendingIn_.end()) return complete(client, -1, EINVAL);
  auto u = *it;
  pendingIn_.erase(it);
  // A cancelled transfer keeps what had arrived so far.
  const size_t n = std::min<size_t>(toHost_.size(), static_cast<size_t>(u->buffer->data_len));
  memcpy(u->buffer->data, toHost_.data(), n);
  toHost_.erase(0, n);
  // -ENOENT marks the cancellation; while holdIn is set, this is the only path by which queued
  // bytes reach the host.
  u->finish(-ENOENT, static_cast<int>(n));
  done_.push_back(u);
  complete(client, 0, 0);
}

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {}

// Each attached handler is detached from its device node and released before the testbed itself.
Testbed::~Testbed() {
  auto* tb = static_cast<UMockdevTestbed*>(testbed_);
  for (auto& m : modules_) {
    if (m->ioctlHandler_ != nullptr) {
      umockdev_testbed_detach_ioctl(tb, m->devnode_.c_str(), nullptr);
      g_object_unref(m->ioctlHandler_);
    }
  }
  g_object_unref(tb);
}

std::string Testbed::root() const {
  // The caller owns the returned string, so it is copied and then freed.
  gchar* dir = umockdev_testbed_get_root_dir(static_cast<UMockdevTestbed*>(testbed_));
  std::string out = dir;
  g_free(dir);
  return out;
}

EmulatedModule& Testbed::add(const ModuleSpec& spec) {
  auto* tb = static_cast<UMockdevTestbed*>(testbed_);
  // The first module gets address 002, the next 003 and so on, all on bus 001.
  const int devnum = static_cast<int>(modules_.size()) + 2;
  char devnode[64], busPath[64], sysPath[128];
  snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", devnum);
  snprintf(busPath, sizeof busPath, "bus/usb/001/%03d", devnum);
  snprintf(sysPath, sizeof sysPath, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", devnum);

  std::vector<uint8_t> descriptors = deviceDescriptor(spec);
  const std::vector<uint8_t> config = configDescriptor(spec);
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  const std::string h = hex(descriptors);

  // The device record: P is the sysfs path, N the device node with the descriptor bytes as
  // contents, E the udev properties, A the sysfs attributes and H the binary descriptors
  // attribute; bNumInterfaces is byte 4 of the configuration descriptor, so both agree.
  char text[8192];
  snprintf(text, sizeof text,
           "P: %s\n"
           "N: %s=%s\n"
           "E: DEVNAME=%s\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n"
           "E: BUSNUM=001\nE: DEVNUM=%03d\nE: PRODUCT=%x/%x/100\n"
           "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
           "A: bNumConfigurations=1\\n\nA: bNumInterfaces=%2d\\n\n"
           "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: serial=%s\\n\n"
           "A: manufacturer=Lumivard\\n\nA: product=Quorvanta module\\n\n"
           "H: descriptors=%s\n",
           sysPath, busPath, h.c_str(), devnode, devnum, spec.vendor, spec.product, devnum,
           static_cast<int>(config[4]), spec.vendor, spec.product, spec.serial.c_str(), h.c_str());
  GError* error = nullptr;
  // A device that cannot be added or attached ends the process.
  if (!umockdev_testbed_add_from_string(tb, text, &error)) {
    fprintf(stderr, "usbemu: cannot add device: %s\n", error ? error->message : "?");
    g_clear_error(&error);
    abort();
  }

  // Held by unique_ptr, so the module's address, passed to the signal callback, stays fixed as
  // modules_ grows.
  modules_.push_back(std::unique_ptr<EmulatedModule>(new EmulatedModule(spec, devnode)));
  EmulatedModule& m = *modules_.back();
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl",
                   G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer module) -> gboolean {
                     return static_cast<EmulatedModule*>(module)->onIoctl(client) != 0;
                   }),
                   &m);
  if (!umockdev_testbed_attach_ioctl(tb, devnode, handler, &error)) {
    fprintf(stderr, "usbemu: cannot attach to %s: %s\n", devnode, error ? error->message : "?");
    g_clear_error(&error);
    abort();
  }
  // Stored only after attaching succeeds, so the destructor detaches only attached handlers.
  m.ioctlHandler_ = handler;
  return m;
}

bool Active() {
  // The wrapper preloads the library that redirects device access to a
  // testbed; without it a testbed is invisible to libusb.
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr;
}

std::string WrapperPath() {
  const char* path = getenv("PATH");
  // Without PATH, /usr/bin and /bin are searched.
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory: "/a::/b" is searched as /a, ., /b, and a
    // trailing colon adds . last, which the <= in the loop condition allows.
    const std::string candidate = (dir.empty() ? "." : dir) + "/umockdev-wrapper";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

}  // namespace usbemu

#if defined(__SANITIZE_THREAD__)
// GLib and umockdev are not built for the race detector: their own locking
// is invisible to it, so every hand-over between umockdev's worker thread and
// the test is reported. Races in code built here are still caught. The same
// holds for libzmq and czmq, whose actors hand messages over through
// lock-free pipes (discovery's beacons, the link server); this program-wide
// list is the one place to say so for the library's test program.
extern "C" const char* __tsan_default_suppressions() {
  // Each line suppresses race reports whose stack passes through the named shared library.
  return "race:libumockdev.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libzmq.so\n"
         "race:libczmq.so\n";
}
#endif
