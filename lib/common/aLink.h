// Link engine: links between the host and one module each.
//
// This header starts with the types that name a module's transport; the
// engine's functions follow as the link layer is built.
#pragma once

#include <cstdint>

#include "common/aError.h"

typedef enum : uint32_t {
  INVALID = 0,  // a link made from a caller's own stream
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  NIMBEX = 4,
} linkType;

// How to reach one module. Discovery fills it and sends it whole over the
// network (little-endian), so the layout is fixed at 128 bytes. Bytes the type
// does not use are zero.
typedef struct linkSpec {
  uint32_t type;               // linkType
  uint32_t serial_num;         // module serial number
  uint32_t module;             // module address (even); 0 when unknown
  uint32_t router;             // address of the routing module; 0 when unknown
  uint32_t router_serial_num;  // serial number of that routing module
  uint32_t model;              // model code
  union {
    struct {
      uint32_t ip_address;  // network byte order
      uint32_t ip_port;     // 16-bit TCP port
    } ip;                   // TCPIP, NIMBEX
    struct {
      uint32_t baudrate;
      char port[128 - 28];  // zero-terminated device name
    } serial;               // SERIAL
    uint32_t usb_id;        // USB: the serial number again
  } t;
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec travels whole over the network");
