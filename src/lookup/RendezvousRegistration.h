#pragma once
// Registration with the rendezvous server: the key agreement in clear, then the
// encrypted registration, tried from each local IPv4 address against each resolved
// server address. Runs on the session thread; pure helpers callable from any thread.

#include <vector>

#include <ifaddrs.h>
#include <netinet/in.h>

struct RendezvousSession;

constexpr std::size_t kRendezvousMaxLocalAddresses = 8;

// The IPv4 addresses of an interface list in its order, without 127.0.0.1, at most 8.
std::vector<in_addr> selectRendezvousLocalAddresses(const ifaddrs* list);
// The same filter over a plain list.
std::vector<in_addr> filterRendezvousLocalAddresses(const std::vector<in_addr>& addresses);

// One registration attempt. Success leaves the session an open socket (the 1-second
// receive time-out set on it), and the own key, session token, server address and
// reserved value are the server's. On failure the socket is -1.
bool registerWithRendezvous(RendezvousSession& session);
