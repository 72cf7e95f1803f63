// Link server: shares one module among several clients over ZeroMQ.
//
// A server sits on one link of this process (usually a USB link, any link
// will do) and offers the module's packet protocol on a ZMQ_ROUTER socket,
// on 127.0.0.1 (local-only) or on one network interface. Clients reach it
// through client links (aLink_CreateClient, link/aStreamClient.h).
//
// What it does with the clients' packets (see server/aServerProtocol.h for
// frames and limits):
// - requests go to the module one at a time; the reply packets (several for
//   a byte-block reply) go back to the client that asked. Clients are served
//   in turn, each with a bounded queue of its own, so a flooding client
//   delays only itself;
// - a byte-block write of several packets is collected and sent to the
//   module back to back; only its last packet waits for the reply;
// - route commands (address 0xAF) never reach the module;
// - stream samples the module sends on its own are batched and sent to every
//   client that enabled streaming;
// - a request that gets no reply within 2000 ms (or cannot be queued on the
//   link, or meets a link that is not running) gets no reply: the client's
//   own wait times out. Replies that come after that are discarded.
// - discovery: a local-only server answers the loopback probe on the first
//   free of the fifty probe slots; a server on an interface answers beacons
//   for 2000 ms after each request. Neither answers while the model is 0.
//
// Network: a server on an interface (not local-only) runs a czmq beacon
// (UDP broadcast on port 8585); a local-only one joins the loopback probe's
// multicast group on 127.0.0.1 and answers there.
//
// Threads: a running server has three actor threads (broker, command,
// discovery) and a packet filter on the link's input thread. The broker owns
// the frontend and puts the clients' requests on the link; the command actor
// collects each request's replies from the link and hands them back. The functions
// below may be called from any thread, but one at a time for one server;
// aServer_Destroy must not run alongside any other call on the same server.
// The link must outlive the server. A server recorded with
// aLink_AttachServer belongs to its link from then on: the link engine
// destroys it with the link, and nobody else may.
#pragma once

#include <cstdint>

#include "platform/aError.h"

typedef struct aServer aServer;

// A new, stopped server for the link (networkInterface IPv4 in network byte
// order; 0 means 127.0.0.1). Null when the link does not exist or memory
// runs out.
aServer* aServer_Create(uint32_t linkId, uint32_t networkInterface, bool localOnly);
// Binds the frontend, starts the actors and discovery, and installs the
// packet filter on the link (discarding what the link had queued).
// aErrParam for null; aErrBusy when already started; aErrResource when any
// part could not be set up (nothing is left running then).
aErr aServer_Start(aServer* server);
// Stops (filter, command actor, broker, discovery), frees and nulls; once it
// returns, the port refuses connections.
// aErrParam when null.
aErr aServer_Destroy(aServer** server);

// The frontend's TCP port (0 before start) and the interface it serves
// (a 0 or 127.0.0.1 interface of a server on an interface becomes the first
// interface listed at start). aErrParam for null arguments.
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* networkInterface);

// The module's address and model, once learnt; discovery is answered only
// once the model is not 0. aErrParam for null.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// The served module's serial number, which discovery answers carry (0 until
// set). aErrParam for null.
aErr aServer_SetSerialNumber(aServer* server, uint32_t serialNumber);

// Forgets every client waiting for a reply and every queued request: replies
// still coming for them are discarded. aErrParam for null, aErrNotReady
// before start.
aErr aServer_FlushFIFO(aServer* server);
