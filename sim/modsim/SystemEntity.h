// The simulated module's system entity (command 3, entity index 0).
//
// Contract:
// - Owns the values of every system option: numbers (8- or 32-bit on the
//   wire) and byte blocks (name, input power behaviour configuration). Values
//   set by the host are remembered; `save` keeps a copy that `reset` goes back
//   to, the factory resets go back to the values given at construction.
// - `handle` takes the data bytes of one request packet addressed to command 3
//   and returns the data bytes of the reply packets (possibly none, while a
//   byte block is still arriving). Every request it cannot serve gets a UEI
//   error reply: short request (27), missing host bit or bad block sequence
//   (24), get and set bits both or neither set (7), entity index other than
//   0 (28), unknown option (29), set of a read-only option (12), get of a
//   write-only or call option (7), value of the wrong size or a block that
//   does not fit (14).
// - The identifier option (39) exists only on an entity given identifier
//   words (a recovery loader reporting its chip): a get carries a subindex
//   byte after the index byte and is answered with that word, most
//   significant byte first; no subindex is a short request (27), a subindex
//   past the words is out of range (26), a set is refused (12). Without
//   words, option 39 is an unknown option like any other.
// - Not thread-safe: the owning SimModule serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace qvsim {

using Bytes = std::vector<uint8_t>;

enum class ValueType : uint8_t { None, U8, U32, Block };

// What a request may do with an option.
enum Access : uint8_t { kRead = 1, kWrite = 2, kCall = 4 };

struct OptionInfo {
  uint8_t option;
  ValueType type;
  uint8_t access;
};

// Every option of the system entity, in option order.
std::span<const OptionInfo> system_options();
const OptionInfo* find_system_option(uint8_t option);

// Data bytes of a UEI error reply to a request with this command and option
// byte: the option as the host matches it (plain for a get, with 0xC0 for a
// set), the entity index with the error bit, then the code.
Bytes uei_error_reply(uint8_t command, uint8_t option_byte, uint8_t index, uint8_t code);

// Data bytes of the packets that carry a byte block as a get reply.
std::vector<Bytes> uei_block_reply(uint8_t command, uint8_t option, uint8_t index,
                                   const Bytes& block);

class SystemEntity {
 public:
  // Largest byte block the entity stores for one option.
  static constexpr size_t kMaxBlock = 256;

  // What a handled request asks of the module beyond its reply.
  enum class Action { None, Reset };

  SystemEntity(std::map<uint8_t, uint32_t> values, std::map<uint8_t, Bytes> blocks);

  std::vector<Bytes> handle(const uint8_t* data, size_t size, uint64_t now_ms, Action* action);

  uint32_t value(uint8_t option) const;
  Bytes block(uint8_t option) const;
  void set_value(uint8_t option, uint32_t v) { values_[option] = v; }
  void set_identifier(std::vector<uint32_t> words) { identifier_ = std::move(words); }
  void set_block(uint8_t option, Bytes b) { blocks_[option] = std::move(b); }

  // Uptime counts from this time (ms on the module's clock).
  void set_boot_time(uint64_t now_ms) { boot_ms_ = now_ms; }
  // Forget a byte block that was still arriving (new host session).
  void abandon_transfers() { incoming_.clear(); }

 private:
  struct Incoming {
    uint8_t next_seq = 0;
    Bytes bytes;
  };

  std::vector<Bytes> get(const OptionInfo& info, uint8_t index, uint64_t now_ms);
  std::vector<Bytes> set(const OptionInfo& info, const uint8_t* data, size_t size,
                         Action* action);
  std::vector<Bytes> set_block(const OptionInfo& info, const uint8_t* data, size_t size);
  std::vector<Bytes> identifier(const uint8_t* data, size_t size);

  std::map<uint8_t, uint32_t> factory_values_, saved_values_, values_;
  std::map<uint8_t, Bytes> factory_blocks_, saved_blocks_, blocks_;
  std::map<uint8_t, Incoming> incoming_;
  uint64_t boot_ms_ = 0;
  std::vector<uint32_t> identifier_;
};

}  // namespace qvsim
