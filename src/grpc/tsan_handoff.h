// Tells ThreadSanitizer where an object passes between threads through gRPC.
// Debian's libgrpc is not built with ThreadSanitizer, so the ordering its
// completion queue and locks create between the thread that hands a reactor
// to gRPC and the thread that runs the reactor's next reaction is invisible
// to it. `handing_to_grpc(object)` goes just before we give `object` to gRPC
// (returning it, StartWrite, Finish...), `taken_from_grpc(object)` at the top
// of each reaction on it. Outside ThreadSanitizer builds both are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define NUVEK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUVEK_TSAN 1
#endif
#endif

#if defined(NUVEK_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace nuvek {

// What this thread did to `object` so far happens before the next reaction.
inline void handing_to_grpc([[maybe_unused]] const void* object) {
#if defined(NUVEK_TSAN)
  __tsan_release(const_cast<void*>(object));
#endif
}

// What was done to `object` before it was last handed to gRPC happens before
// what follows.
inline void taken_from_grpc([[maybe_unused]] const void* object) {
#if defined(NUVEK_TSAN)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace nuvek
