// Connecting by name, the same on every platform: the look-up runs on a thread of its own so that
// the open's deadline bounds it, and the addresses are tried staggered, as RFC 8305 ("Happy
// Eyeballs") has it, over the platform's socket shim.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "serial/network_socket.h"
#include "tavrin.h"

namespace tavrin::serial::net {
namespace {

std::atomic<Resolver> injected_resolver{nullptr};

// One look-up. A look-up that outlives its deadline keeps its slot until the system answers it,
// so a resolver that never answers holds at most kLookups slots (and threads); after that a
// look-up fails at once.
struct Lookup {
    enum class State { kFree, kRunning, kAbandoned };
    State state = State::kFree;
    bool done = false;
    std::array<char, 256> host{};
    std::array<char, 8> port{};
    AddressList list{};
    int code = 0;
};
constexpr std::size_t kLookups = 8;

struct Lookups {
    std::mutex mutex;
    std::condition_variable finished;
    std::array<Lookup, kLookups> slots{};
};

// Never destroyed: a look-up thread may still finish while the process exits.
Lookups& lookups() {
    alignas(Lookups) static unsigned char storage[sizeof(Lookups)];
    static Lookups* const instance = new (storage) Lookups;
    return *instance;
}

void run_lookup(Lookup* slot, Resolver resolver) {
    AddressList list{};
    // The slot's names stay as they are while it runs.
    const int code = resolver(slot->host.data(), slot->port.data(), &list);
    Lookups& l = lookups();
    const std::lock_guard lock(l.mutex);
    if (slot->state == Lookup::State::kAbandoned) {
        slot->state = Lookup::State::kFree;
        return;
    }
    slot->list = list;
    slot->code = code != 0 || list.count == 0 ? TAVRIN_SERIAL_RESOLVE : 0;
    slot->done = true;
    l.finished.notify_all();
}

Lookup* free_lookup(Lookups& l) {
    for (Lookup& slot : l.slots) {
        if (slot.state == Lookup::State::kFree) return &slot;
    }
    return nullptr;
}

// The addresses of host, looked up once, before the deadline.
int resolve_within(const char* host, const char* port, Deadline deadline, AddressList* list) {
    if (numeric_address(host, port, list) == 0) return 0;
    Resolver resolver = injected_resolver.load();
    if (resolver == nullptr) resolver = system_resolve;
    Lookups& l = lookups();
    std::unique_lock lock(l.mutex);
    Lookup* slot = free_lookup(l);
    if (slot == nullptr) return TAVRIN_SERIAL_RESOLVE;
    std::snprintf(slot->host.data(), slot->host.size(), "%s", host);
    std::snprintf(slot->port.data(), slot->port.size(), "%s", port);
    slot->done = false;
    slot->state = Lookup::State::kRunning;
    try {
        std::thread(run_lookup, slot, resolver).detach();
    } catch (const std::system_error&) {
        slot->state = Lookup::State::kFree;
        return TAVRIN_SERIAL_RESOLVE;
    }
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(deadline.at_ns)};
    if (!l.finished.wait_until(lock, until, [slot] { return slot->done; })) {
        slot->state = Lookup::State::kAbandoned;
        return TAVRIN_SERIAL_RESOLVE;
    }
    *list = slot->list;
    slot->state = Lookup::State::kFree;
    return slot->code;
}

// The order of RFC 8305: the family of the first address first, then the families alternating,
// each in the resolver's order.
void interleave(AddressList* list) {
    if (list->count < 3) return;
    const int first_family = list->items[0].family;
    std::array<Address, kMaxAddresses> same{};
    std::array<Address, kMaxAddresses> other{};
    std::size_t same_count = 0;
    std::size_t other_count = 0;
    for (std::size_t i = 0; i < list->count; ++i) {
        const Address& a = list->items[i];
        if (a.family == first_family) {
            same[same_count++] = a;
        } else {
            other[other_count++] = a;
        }
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < same_count || i < other_count; ++i) {
        if (i < same_count) list->items[n++] = same[i];
        if (i < other_count) list->items[n++] = other[i];
    }
}

// The sockets of the attempts still connecting.
struct Attempts {
    std::array<Socket, kMaxAddresses> sockets{};
    std::size_t count = 0;

    void add(Socket s) { sockets[count++] = s; }
    Socket take(std::size_t i) {
        const Socket s = sockets[i];
        sockets[i] = sockets[--count];
        return s;
    }
    void close_all() {
        for (std::size_t i = 0; i < count; ++i)
            close_socket(sockets[i]);
        count = 0;
    }
};

// What a failed connect reports: one refusal outweighs the time-outs of addresses that were
// never reachable; otherwise the last failure counts.
struct Failure {
    int code = TAVRIN_SERIAL_RESOLVE;
    void note(int failure) {
        if (code != TAVRIN_SERIAL_REFUSED) code = failure;
    }
};

int connect_staggered(const AddressList& list, Deadline deadline, Socket* out) {
    Attempts pending;
    Failure failure;
    std::size_t next = 0;
    std::int64_t next_start_ns = 0;
    for (;;) {
        if (next < list.count && (pending.count == 0 || monotonic_ns() >= next_start_ns)) {
            Socket s = kNoSocket;
            if (const int rc = start_connect(list.items[next++], &s)) {
                failure.note(rc);  // the next address at once
            } else {
                pending.add(s);
                next_start_ns = monotonic_ns() + kAttemptDelayNs;
            }
            continue;
        }
        if (pending.count == 0) break;
        if (remaining_ns(deadline) == 0) {
            failure.note(TAVRIN_SERIAL_TIMEOUT);
            break;
        }
        const Deadline wait{next < list.count ? std::min(deadline.at_ns, next_start_ns)
                                              : deadline.at_ns};
        std::size_t which = 0;
        const int rc = wait_connecting(pending.sockets.data(), pending.count, wait, &which);
        if (rc == TAVRIN_SERIAL_TIMEOUT) continue;  // the next address's turn, or the deadline
        if (rc != 0) {
            failure.note(rc);
            break;
        }
        const Socket s = pending.take(which);
        const int outcome = finish_connect(s);
        if (outcome == 0) {
            pending.close_all();
            *out = s;
            return 0;
        }
        close_socket(s);
        failure.note(outcome);
        next_start_ns = 0;  // a failed attempt hands over to the next address at once
    }
    pending.close_all();
    return failure.code;
}

}  // namespace

void set_resolver(Resolver resolver) {
    injected_resolver.store(resolver);
}

int connect_to(const char* host, const char* port, Deadline deadline, Socket* out) {
    *out = kNoSocket;
    AddressList list{};
    if (const int rc = resolve_within(host, port, deadline, &list)) return rc;
    interleave(&list);
    return connect_staggered(list, deadline, out);
}

}  // namespace tavrin::serial::net
