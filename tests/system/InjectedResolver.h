// A resolver that answers from a list the test sets, and records what it was
// asked and what it freed. StackSeam.h puts it in the place of the system's
// getaddrinfo and freeaddrinfo, in the way of its platform.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "IdSocketTypes.h"

// Leaves `code` where the platform's resolver leaves the system error of a
// failed lookup (errno, or the thread's last error); defined by StackSeam.h.
inline void SetResolverSystemError(int code);

struct InjectedResolver {
  static inline int result = 0;
  static inline int systemError = 0;
  static inline std::vector<sockaddr_storage> answers;
  static inline std::string askedName;
  static inline addrinfo askedHints{};
  static inline bool askedForService = false;
  static inline int freed = 0;

  static void Reset() {
    result = 0;
    systemError = 0;
    answers.clear();
    askedName.clear();
    askedHints = addrinfo{};
    askedForService = false;
    freed = 0;
  }

  static sockaddr_storage IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    const std::uint8_t bytes[] = {a, b, c, d};
    std::memcpy(&in->sin_addr, bytes, 4);
    return storage;
  }

  static sockaddr_storage IPv6Loopback() {
    sockaddr_storage storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr.s6_addr[15] = 1;
    return storage;
  }

  static int GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                         addrinfo** list) {
    askedName = node;
    askedForService = service != nullptr;
    askedHints = *hints;
    if (result != 0) {
      SetResolverSystemError(systemError);
      return result;
    }
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const auto& answer : answers) {
      auto* entry = new addrinfo{};
      entry->ai_family = answer.ss_family;
      entry->ai_socktype = SOCK_STREAM;
      entry->ai_addrlen = answer.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      entry->ai_addr = reinterpret_cast<sockaddr*>(new sockaddr_storage(answer));
      *tail = entry;
      tail = &entry->ai_next;
    }
    *list = head;
    return 0;
  }

  static void FreeAddrInfo(addrinfo* list) {
    ++freed;
    while (list != nullptr) {
      addrinfo* next = list->ai_next;
      delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
      delete list;
      list = next;
    }
  }
};

// A resolver failure and the socket error it becomes.
struct ResolverFailure {
  int result;
  int socketError;
  const char* name;
  std::string message;
};

// A resolver failure of the system itself and the EOSError it becomes.
struct ResolverSystemFailure {
  int systemError;
  std::string message;
};
