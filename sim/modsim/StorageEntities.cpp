/*
 * Implements the store and factory-data entities. Each registers a handler for its command on the
 * SimModule when constructed and removes it when destroyed. The store handler answers capacity,
 * size and open requests that name a store and slot, and read, write and close requests that name
 * an open handle; handles live in a map that points into the slot vectors. The factory handler
 * runs one read or write transfer at a time, and a finish request checks its byte count before a
 * write takes effect. Handlers and observers take the entity's own mutex, and fault Shots count
 * pieces or replies from set_faults on.
 */
#include "sim/modsim/StorageEntities.h"

#include <algorithm>

#include "sim/modsim/Wire.h"

namespace qvsim {

using namespace wire;

// ---- stores ------------------------------------------------------------------

StoreEntity::StoreEntity(SimModule& module, Layout layout) : module_(module) {
  // In the shown code, slot vectors are filled only here and never resized, so Slot pointers held
  // by open handles stay valid.
  for (const auto& [store, capacities] : layout)
    for (uint16_t c : capacities) stores_[store].push_back(Slot{c, {}});
  module_.set_handler(kCmdStore, [this](const Packet& in, std::vector<Packet>& out) { return handle(in, out); });
}

// Unregistering here stops the module from calling into a destroyed object, which is why the
// entity must go before its module.
StoreEntity::~StoreEntity() { module_.set_handler(kCmdStore, nullptr); }

void StoreEntity::set_faults(const StoreFaults& f) {
  std::lock_guard lk(mutex_);
  faults_ = f;
  // Resetting the counter makes Shot numbers count write pieces from this call on.
  pieces_ = 0;
}

StoreEntity::Slot* StoreEntity::find(uint8_t store, uint8_t slot) {
  auto it = stores_.find(store);
  // Slot numbers index the store's vector: slot 2 of a store with capacities {10, 20} is past the
  // end and yields nullptr.
  if (it == stores_.end() || slot >= it->second.size()) return nullptr;
  return &it->second[slot];
}

Bytes StoreEntity::slot(uint8_t store, uint8_t slot) {
  std::lock_guard lk(mutex_);
  Slot* s = find(store, slot);
  return s ? s->data : Bytes{};
}

bool StoreEntity::set_slot(uint8_t store, uint8_t slot, const Bytes& data) {
  std::lock_guard lk(mutex_);
  Slot* s = find(store, slot);
  // A preset skips handles and the write path: only the capacity check applies, and no piece is
  // recorded.
  if (!s || data.size() > s->capacity) return false;
  s->data = data;
  return true;
}

size_t StoreEntity::open_handles() {
  std::lock_guard lk(mutex_);
  return open_.size();
}

std::vector<size_t> StoreEntity::write_pieces() {
  std::lock_guard lk(mutex_);
  return piece_sizes_;
}

bool StoreEntity::handle(const Packet& in, std::vector<Packet>& out) {
  const Bytes& d = in.data;
  // Fewer than command, sub and one argument byte gets no reply at all.
  if (d.size() < 3) return true;
  const uint8_t address = module_.config().address;
  const uint8_t sub = d[1];
  std::lock_guard lk(mutex_);
  auto reply = [&](Bytes bytes) { out.push_back(Packet{address, std::move(bytes)}); };
  // Error replies: code after store and slot (1-4) or after the handle (6-8).
  auto fail = [&](uint8_t code) {
    // Reply layout: command, sub with the error bit, d[2] (store or handle), then for sub-commands
    // up to kSlotOpenWrite the slot byte (0 if the request lacked it), then the code.
    Bytes b{kCmdStore, uint8_t(sub | kSlotErrorBit), d[2]};
    if (sub <= kSlotOpenWrite) b.push_back(d.size() > 3 ? d[3] : 0);
    b.push_back(code);
    reply(b);
    return true;
  };
  switch (sub) {
    case kSlotCapacity:
    case kSlotSize:
    case kSlotOpenRead:
    case kSlotOpenWrite: {
      // These take exactly store and slot; a longer request also fails as a short command.
      if (d.size() != 4) return fail(kErrShortCommand);
      Slot* s = find(d[2], d[3]);
      if (!s) return fail(kErrNotFound);
      if (sub == kSlotCapacity || sub == kSlotSize) {
        // Sent high byte first: a capacity of 300 goes out as 0x01 0x2C.
        const uint16_t v = sub == kSlotCapacity ? s->capacity : uint16_t(s->data.size());
        reply({kCmdStore, sub, d[2], d[3], uint8_t(v >> 8), uint8_t(v)});
        return true;
      }
      // 255 open handles is all an 8-bit handle without 0 allows, so past this check the search
      // below always finds a free one.
      if (open_.size() >= 255) return fail(kErrMemory);
      while (next_handle_ == 0 || open_.count(next_handle_)) ++next_handle_;
      // Handles advance in a cycle, skipping 0 and any still open; after 255 the counter wraps to
      // 0, which is skipped to 1.
      const uint8_t h = next_handle_++;
      // Opening for writing empties the slot at once, so an unfinished write leaves it empty or
      // partly written.
      if (sub == kSlotOpenWrite) s->data.clear();
      open_[h] = Open{s, sub == kSlotOpenWrite, 0};
      reply({kCmdStore, sub, d[2], d[3], h});
      return true;
    }
    case kSlotRead:
    case kSlotWrite:
    case kSlotClose: {
      auto it = open_.find(d[2]);
      if (it == open_.end()) return fail(kErrNotFound);
      Open& o = it->second;
      if (sub == kSlotClose) {
        // Close needs no particular mode and always replies with a trailing 0.
        open_.erase(it);
        reply({kCmdStore, kSlotClose, d[2], 0});
        return true;
      }
      if (sub == kSlotRead) {
        if (o.write) return fail(kErrMode);
        // Reads resume at position; at the end n is 0 and the reply is just command, sub and
        // handle. With the header's 25-byte piece, 30 bytes come out as 25, 5, then none.
        const size_t n = std::min(kSlotPiece, o.slot->data.size() - o.position);
        Bytes b{kCmdStore, kSlotRead, d[2]};
        b.insert(b.end(), o.slot->data.begin() + long(o.position), o.slot->data.begin() + long(o.position + n));
        o.position += n;
        reply(b);
        return true;
      }
      if (!o.write) return fail(kErrMode);
      const size_t n = d.size() - 3;
      // Every piece's size is recorded and counted for the faults before any check, so refused
      // pieces show up in write_pieces too.
      piece_sizes_.push_back(n);
      const int piece = ++pieces_;
      if (n == 0 || n > kSlotPiece) return fail(kErrSize);
      // A piece that would pass capacity is refused whole; nothing of it is appended.
      if (o.slot->data.size() + n > o.slot->capacity) return fail(kErrSize);
      uint8_t sum = 0;
      // The sum is taken modulo 256: pieces 0xFF and 0x02 give 0x01.
      for (size_t i = 3; i < d.size(); ++i) sum = uint8_t(sum + d[i]);
      // Data is stored before the faults apply, so a silent or wrong-sum piece is still in the
      // slot.
      o.slot->data.insert(o.slot->data.end(), d.begin() + 3, d.end());
      if (faults_.silent_piece.fire(piece)) return true;
      if (faults_.wrong_sum.fire(piece)) ++sum;
      reply({kCmdStore, kSlotWrite, d[2], sum});
      return true;
    }
    default:
      return fail(kErrParam);
  }
}

// ---- factory data --------------------------------------------------------------

std::map<uint8_t, Bytes> FactoryEntity::default_data(uint32_t serial, uint8_t model) {
  // Kind 0 is the serial high byte first, the model and a 1; kind 1 is 52 bytes of i*7+3 modulo
  // 256; kind 2 is the first 70 bytes of the array.
  std::map<uint8_t, Bytes> d;
  d[0] = {uint8_t(serial >> 24), uint8_t(serial >> 16), uint8_t(serial >> 8), uint8_t(serial), model, 1};
  for (int i = 0; i < 52; ++i) d[1].push_back(uint8_t(i * 7 + 3));
  const char text[] = "Quorvanta module, calibrated at the factory bench 3 on the first run.";
  d[2].assign(text, text + 70);
  return d;
}

FactoryEntity::FactoryEntity(SimModule& module, std::map<uint8_t, Bytes> data)
    : module_(module), data_(std::move(data)) {
  module_.set_handler(kCmdFactory, [this](const Packet& in, std::vector<Packet>& out) { return handle(in, out); });
}

FactoryEntity::~FactoryEntity() { module_.set_handler(kCmdFactory, nullptr); }

void FactoryEntity::set_faults(const FactoryFaults& f) {
  std::lock_guard lk(mutex_);
  faults_ = f;
  replies_ = 0;
}

Bytes FactoryEntity::data(uint8_t kind) {
  std::lock_guard lk(mutex_);
  auto it = data_.find(kind);
  return it == data_.end() ? Bytes{} : it->second;
}

size_t FactoryEntity::read_requests() {
  std::lock_guard lk(mutex_);
  return reads_;
}

bool FactoryEntity::handle(const Packet& in, std::vector<Packet>& out) {
  const Bytes& d = in.data;
  // Fewer than the command and the kind/verb byte gets no reply.
  if (d.size() < 2) return true;
  const uint8_t address = module_.config().address;
  // The second byte carries the kind in the mask bits and the verb in the rest.
  const uint8_t kind = d[1] & kFactoryKindMask;
  const uint8_t verb = d[1] & ~kFactoryKindMask;
  std::lock_guard lk(mutex_);
  auto fail = [&](uint8_t code) {
    // Every failure also ends the transfer under way, so the host has to start over with a first
    // request.
    out.push_back(Packet{address, {kCmdFactory, uint8_t(kind | kFactoryErrorBit), code}});
    transfer_ = Transfer::None;
    return true;
  };
  // Finish is matched on the whole byte before it is split; its count is 16-bit big-endian in d[2]
  // and d[3] and must equal the bytes sent for a read or collected for a write.
  if (d[1] == kFactoryFinish) {
    if (d.size() != 4 || transfer_ == Transfer::None) return fail(kErrMode);
    const size_t count = size_t(d[2]) << 8 | d[3];
    const size_t moved = transfer_ == Transfer::Write ? incoming_.size() : position_;
    if (count != moved) return fail(kErrSize);
    // A write reaches data_ only here, replacing the whole record of the kind named by the first
    // write request.
    if (transfer_ == Transfer::Write) data_[kind_] = incoming_;
    transfer_ = Transfer::None;
    out.push_back(Packet{address, {kCmdFactory, 0}});
    return true;
  }
  // Verb 0 continues a read; a first read also resets position_ and reads_.
  if (verb == kFactoryReadFirst || verb == 0) {
    if (verb == kFactoryReadFirst) {
      transfer_ = Transfer::Read;
      kind_ = kind;
      position_ = 0;
      reads_ = 0;
    }
    // A continuation needs a read of the same kind under way.
    if (transfer_ != Transfer::Read || kind != kind_) return fail(kErrMode);
    auto it = data_.find(kind);
    if (it == data_.end()) return fail(kErrNotFound);
    ++reads_;
    // With the header's 26-byte piece, the 52-byte table goes out as 26, 26 and then an empty
    // reply.
    size_t n = std::min(kFactoryPiece, it->second.size() - position_);
    const bool cut = faults_.short_reply.fire(++replies_);
    // A cut reply carries at most 10 data bytes, and position_ moves on only by those.
    if (cut) n = std::min<size_t>(n, 10);
    Bytes b{kCmdFactory, kind};
    b.insert(b.end(), it->second.begin() + long(position_), it->second.begin() + long(position_ + n));
    position_ += n;  // what the host received, which its closing count names
    out.push_back(Packet{address, std::move(b)});
    return true;
  }
  if (verb == kFactoryWriteFirst || verb == kFactoryWriteNext) {
    if (verb == kFactoryWriteFirst) {
      transfer_ = Transfer::Write;
      kind_ = kind;
      incoming_.clear();
    }
    if (transfer_ != Transfer::Write || kind != kind_) return fail(kErrMode);
    // A piece over kFactoryPiece data bytes fails and drops the transfer; nothing collected is
    // stored.
    if (d.size() - 2 > kFactoryPiece) return fail(kErrSize);
    incoming_.insert(incoming_.end(), d.begin() + 2, d.end());
    out.push_back(Packet{address, {kCmdFactory, kind}});
    return true;
  }
  // Any other verb is a parameter error, which also ends the transfer.
  return fail(kErrParam);
}

}  // namespace qvsim
