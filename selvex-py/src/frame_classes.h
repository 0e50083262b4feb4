// Class making. Every object of the module is the interpreter's header, a
// borrow flag and a C++ record that names its class (ClassRecord); it owns
// the record and destroys it with itself. A class's type is a heap type made
// from a PyType_Spec on first use and kept for the life of the process
// ("builtins.<Name>", no subclassing, no __dict__, no docstring, "No
// constructor defined" unless the class brings a constructor), and only a
// class whose records hold Python objects a caller can reach takes part in
// cycle collection (CollectedRecord). Everything here runs with the
// interpreter lock held, so the type slots and borrow flags need no lock.
#pragma once

#include <concepts>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "frame_boundary.h"

namespace pyselvex {

// ---------------------------------------------------------------------------
// Objects and borrows.

// Every object of a class: header, borrow flag, record.
template <typename R>
struct Object {
  PyObject_HEAD Py_ssize_t borrow_flag;  // 0 free, n > 0 shared borrows, -1 exclusive
  R record;
};

// A class record names its class and its type accessor (see frame.h).
template <typename R>
concept ClassRecord = requires {
  { R::kClassName } -> std::convertible_to<const char*>;
  { R::type() } -> std::same_as<PyTypeObject*>;
};

// A record holding Python objects that a caller can reach, so that a cycle
// may run through its object (a Decision's value dict that the caller makes
// hold the Decision). Its class gets Py_TPFLAGS_HAVE_GC with tp_traverse and
// tp_clear, and its objects come from the collector's allocator.
//   traverse  visits every Python object the record holds (Ref::traverse);
//   clear     drops them, replacing each with a value every method of the
//             class still handles (None, say). It must not assume the
//             object is idle: it leaves the borrow flag alone, never
//             destroys the record, and puts the replacement in place before
//             the old object is released (whose release may run Python
//             code), so the object stays safe to use afterwards, by a
//             finalizer of its cycle for one.
template <typename R>
concept CollectedRecord = requires(R& record, const R& view, visitproc visit, void* arg) {
  { view.traverse(visit, arg) } -> std::same_as<int>;
  { record.clear() } -> std::same_as<void>;
};

template <ClassRecord R>
R& record_of(PyObject* object) {
  return reinterpret_cast<Object<R>*>(object)->record;
}
template <ClassRecord R>
bool is_instance(PyObject* object) {
  return PyObject_TypeCheck(object, R::type());
}

// Shared borrow: fails with RuntimeError "Already mutably borrowed" when an
// exclusive borrow is held (-1), which no method of the module takes: every
// entry point borrows shared. Released when the guard goes.
class SharedBorrow {
 public:
  explicit SharedBorrow(Py_ssize_t& flag) : flag_(&flag) {
    if (flag == -1) raise_mutably_borrowed();
    ++flag;
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() { --*flag_; }

 private:
  [[noreturn]] static void raise_mutably_borrowed();
  Py_ssize_t* flag_;
};

template <ClassRecord R>
Py_ssize_t& borrow_flag_of(PyObject* object) {
  return reinterpret_cast<Object<R>*>(object)->borrow_flag;
}

// A new object of R's class holding `record` (the type is made when needed).
// An allocation failure ends the call with the internal failure.
template <ClassRecord R>
Ref create(R record);

// The same, the record built in place from what `build()` returns: a
// prvalue R initializes the object's record directly, with no temporary
// record to move (the decision hot path builds its record this way).
template <ClassRecord R, typename Build>
Ref create_with(Build&& build);

// The same, the record default-initialized in the object and then filled by
// `fill(record)`. For a large record whose fields are mostly left empty: a
// prvalue would be built whole (and zeroed whole) before any field is set.
template <ClassRecord R, typename Fill>
Ref create_filled(Fill&& fill);

// ---------------------------------------------------------------------------
// Making classes.

struct ClassMembers {
  std::vector<PyMethodDef> methods = {};
  std::vector<PyGetSetDef> getters = {};
  newfunc constructor = nullptr;  // nullptr: raises "No constructor defined"
};

namespace detail {
// `traverse` and `clear` are null for a class whose objects hold no Python
// objects; otherwise the type is made with Py_TPFLAGS_HAVE_GC.
PyTypeObject* make_type(const char* class_name, ClassMembers members, int basic_size,
                        destructor dealloc, traverseproc traverse, inquiry clear);

// The free slot of R's type, looked up once: the classes cannot be
// subclassed, so every object of R has exactly that type, whose slots never
// change.
template <ClassRecord R>
freefunc free_slot_of(PyTypeObject* type) {
  static const freefunc free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  return free_slot;
}

// The objects of a class that holds no Python objects and is too large for
// the object allocator's small blocks come from the general allocator. A few
// freed ones are kept for the next objects of the class, so that a class
// made and dropped on every request (a context) costs no allocation each
// time. Touched only with the interpreter lock held.
template <ClassRecord R>
struct SpareObjects {
  static constexpr bool kKept = !CollectedRecord<R> && sizeof(Object<R>) > 512;
  static constexpr size_t kMost = 4;
  static inline void* memory[kMost] = {};
  static inline size_t count = 0;
};

template <ClassRecord R>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Out of the collector's sight before the record goes: releasing what it
  // holds may run Python code, and with it a collection.
  if constexpr (CollectedRecord<R>) PyObject_GC_UnTrack(self);
  record_of<R>(self).~R();
  using Spares = SpareObjects<R>;
  if (Spares::kKept && Spares::count < Spares::kMost) {
    Spares::memory[Spares::count++] = self;
  } else {
    free_slot_of<R>(type)(self);
  }
  Py_DECREF(type);
}

template <ClassRecord R>
int traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap type's objects keep their type alive, so they visit it too.
  if (int result = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg)) return result;
  return std::as_const(record_of<R>(self)).traverse(visit, arg);
}

template <ClassRecord R>
int clear(PyObject* self) {
  record_of<R>(self).clear();
  return 0;
}
}  // namespace detail

// Fills a class's type slot on first use. Types are made with the
// interpreter lock held; a function-local static would add a C++ guard lock,
// and if making the type ran Python code that let another thread in, that
// thread could block on the guard while holding the interpreter lock. A plain
// slot read and written under the interpreter lock cannot deadlock; a type
// made twice by such a race is dropped.
template <typename Make>
PyTypeObject* type_once(PyTypeObject*& slot, Make make) {
  if (slot != nullptr) return slot;
  PyTypeObject* made = make();
  if (slot == nullptr) {
    slot = made;
  } else {
    Py_XDECREF(reinterpret_cast<PyObject*>(made));
  }
  return slot;
}

// Makes the class's heap type. Call it once, from R::type() through
// type_once, to fill its slot. On failure prints the Python error to stderr and throws the internal
// failure "An error occurred while initializing class <Name>".
template <ClassRecord R>
PyTypeObject* make_class(ClassMembers members) {
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
  if constexpr (CollectedRecord<R>) {
    traverse = &detail::traverse<R>;
    clear = &detail::clear<R>;
  }
  return detail::make_type(R::kClassName, std::move(members), int(sizeof(Object<R>)),
                           &detail::dealloc<R>, traverse, clear);
}

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
// An object of R's class whose record is made by `construct(where)`, which
// must either build a record at `where` or throw having built none.
template <ClassRecord R, typename Construct>
Ref create_object(Construct&& construct) {
  PyTypeObject* type = R::type();
  PyObject* object;
  if constexpr (CollectedRecord<R>) {
    // The collector's allocator (with its header in front of the object,
    // freed by the type's free slot, PyObject_GC_Del), header set and a
    // reference to the heap type taken, which dealloc gives back. Unlike
    // PyType_GenericAlloc it neither zero-fills nor tracks: the object is
    // tracked below, once its record exists, since building the record may
    // run a collection that would traverse it.
    object = reinterpret_cast<PyObject*>(PyObject_GC_New(Object<R>, type));
  } else {
    // Neither collected nor variable-sized: what the generic allocator would
    // give less its zero-filling (every field is written below), memory of
    // the type's basic size from the object allocator, which the type's
    // free slot (PyObject_Free) returns, with its header set and a reference
    // to the heap type taken, which dealloc gives back. Or a kept one.
    using Spares = SpareObjects<R>;
    void* memory = Spares::kKept && Spares::count > 0 ? Spares::memory[--Spares::count]
                                                      : PyObject_Malloc(sizeof(Object<R>));
    object = PyObject_Init(static_cast<PyObject*>(memory), type);
  }
  if (object == nullptr) {
    PyErr_Clear();
    throw InternalFailure(std::string("could not allocate ") + R::kClassName);
  }
  auto* typed = reinterpret_cast<Object<R>*>(object);
  typed->borrow_flag = 0;
  try {
    construct(&typed->record);
  } catch (...) {
    detail::free_slot_of<R>(type)(object);
    Py_DECREF(type);
    throw;
  }
  if constexpr (CollectedRecord<R>) PyObject_GC_Track(object);
  return Ref::steal(object);
}

}  // namespace detail

template <ClassRecord R, typename Build>
Ref create_with(Build&& build) {
  return detail::create_object<R>([&](R* where) { new (where) R(build()); });
}

template <ClassRecord R, typename Fill>
Ref create_filled(Fill&& fill) {
  return detail::create_object<R>([&](R* where) {
    R* record = new (where) R;
    try {
      fill(*record);
    } catch (...) {
      record->~R();
      throw;
    }
  });
}

template <ClassRecord R>
Ref create(R record) {
  return create_with<R>([&]() -> R&& { return std::move(record); });
}

}  // namespace pyselvex
