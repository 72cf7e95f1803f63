// The I2C entity of a routing module (command 8): writes to and reads from
// devices (other modules among them) on the module's I2C bus.
//
// Every operation is one raw exchange through EntityClass (1000 ms reply
// wait). Errors: aErrSize for more than 23 data bytes, aErrParam for null
// pointers or a speed above 3, aErrPacket for a reply that is too short or
// announces more bytes than were asked for or sent, the module's code when
// the status byte has bit 7 set, and the link's errors. Lifetime and threads
// as for EntityClass.
#pragma once

#include <cstdint>

#include "objects/Entity.h"

namespace Lumivard {
namespace Quorvanta {

class Module;

class I2CClass : public EntityClass {
 public:
  static constexpr uint8_t kMaxTransfer = 23;

  // Binds the entity and sets its speed back to 0.
  void init(Module* module, uint8_t index);

  aErr write(uint8_t address, uint8_t count, const uint8_t* data);
  aErr read(uint8_t address, uint8_t count, uint8_t* buffer);
  aErr setPullup(bool on);
  // 0 to 3, sent with every later read and write.
  aErr setSpeed(uint8_t speed);
  aErr getSpeed(uint8_t* speed);

 private:
  aErr exchange(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                uint8_t* reply, uint8_t* replyLength);
  uint8_t m_speed = 0;
};

}  // namespace Quorvanta
}  // namespace Lumivard
