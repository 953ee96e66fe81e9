// Interposes the C++ runtime's throw entry point.
#include <dlfcn.h>

#include <exception>
#include <string>
#include <typeinfo>

#include "vistrolix/grpcware/panic_hook.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::grpcware {
namespace {

// Shared with whoever called WatchThrows, so the note stays alive here even after the caller lets
// go of it.
thread_local std::shared_ptr<ThrowNote> t_note;
thread_local bool t_busy = false;

// Overwrites the note on each throw, so the latest one stands. A thrown type that matches no
// branch leaves its type and stack with an empty message.
void Note(void* obj, std::type_info* type) {
  ThrowNote* note = t_note.get();
  if (!note || t_busy || !note->active.load()) return;
  t_busy = true;  // what follows may throw and catch on its own
  note->set = true;
  note->type = type;
  note->message.clear();
  void* p = obj;
  // Asks the runtime whether a catch of std::exception would match. On a match it moves p to that
  // base, which need not sit at the start of obj.
  if (typeid(std::exception).__do_catch(type, &p, 1)) {
    note->message = static_cast<const std::exception*>(p)->what();
  } else if (*type == typeid(const char*) || *type == typeid(char*)) {
    // For a thrown pointer, obj is the address of the pointer, hence the extra dereference.
    const char* s = *static_cast<const char* const*>(obj);
    note->message = s ? s : "";
  } else if (*type == typeid(std::string)) {
    note->message = *static_cast<const std::string*>(obj);
  } else if (*type == typeid(base::Error)) {
    note->message = static_cast<const base::Error*>(obj)->Message();
  }
  note->stack = otelware::StackTrace();
  t_busy = false;
}

}  // namespace

void WatchThrows(std::shared_ptr<ThrowNote> note) { t_note = std::move(note); }

}  // namespace klev::grpcware

extern "C" {

// The compiler declares this entry point itself, with untyped pointers.
using ThrowFn = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* obj, void* type, void (*dest)(void*)) {
  // RTLD_NEXT finds the next definition after this one; a plain lookup could return this function
  // and recurse without end.
  static ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  klev::grpcware::Note(obj, static_cast<std::type_info*>(type));
  real(obj, type, dest);
  __builtin_unreachable();
}
}
