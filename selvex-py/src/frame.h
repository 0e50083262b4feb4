// The class frame: the one mechanism through which every class, method,
// attribute getter, constructor and module function of pyselvex meets
// CPython (stable ABI, 3.10 and later).
//
// It provides
//   - Ref, the owning reference to a Python object (no bare Py_DECREF in
//     call logic);
//   - the object layout (header, borrow flag, C++ record) and the borrow
//     guards;
//   - heap types made from a PyType_Spec on first use and kept for the life
//     of the process ("builtins.<Name>", no base-type flag, so no
//     subclassing, no __dict__, no weak references, no docstring); only a
//     class whose record holds Python objects a caller can reach takes part
//     in cyclic garbage collection (see CollectedRecord);
//   - argument placement by position or keyword with the exact TypeError
//     texts, and conversion in parameter order ("argument 'x': ...");
//   - the call boundary: every entry point runs inside call_boundary(),
//     which turns a pending Python error into a NULL return and any escaped
//     C++ exception into the internal-failure exception
//     (pyselvex.InternalFailure, a BaseException). No C++ exception ever
//     unwinds through CPython.
//
// Everything below is in namespace pyselvex.
//
// Declaring a class. The record is a plain C++ struct that names its class
// and its type accessor; the accessor is defined once with make_class:
//
//   struct PyContextRecord {
//     static constexpr char kClassName[] = "PyContext";
//     static PyTypeObject* type();          // made on first call, then kept
//     selvex::Context context;
//   };
//
//   static std::string inspect(const PyContextRecord& self) { ... }
//   static Ref lookup(const PyContextRecord& self, std::string_view key,
//                     std::optional<std::string_view> fallback) { ... }
//
//   PyTypeObject* PyContextRecord::type() {
//     static PyTypeObject* type = nullptr;
//     return type_once(type, [] {
//       return make_class<PyContextRecord>({
//           .methods = {method<&inspect, "inspect">(),
//                       method<&lookup, "lookup", "key", "fallback">()},
//       });
//     });
//   }
//   ... create(PyContextRecord{...}) returns a Ref to a new object.
//
// A record that holds such Python objects (a dict the caller may make point
// back at the object) declares traverse() and clear(); see CollectedRecord.
//
// Methods: the first parameter is `const R&` (the self record, type-checked
// and borrowed shared for the call); every further parameter is converted
// from the Python argument of the name listed after the method name, in that
// order. Parameters of type std::optional<...> are optional (absent or None
// gives std::nullopt) and must come last. A method without parameters gets
// METH_NOARGS. Supported parameter types (see Arg<> below, extend by
// specialising it): std::string_view, std::string (a str or subclass, raw
// UTF-8; "PyString"), std::optional of those, Dict (a dict or subclass;
// "PyDict"), PyObject* (any object, borrowed for the call), and `const R&` for
// any class record R (type-tested against R::type() and borrowed shared; the
// target in the error text is R::kClassName).
// Return types: Ref (a new reference), std::string (str), bool, integers,
// double, std::optional<T> (None when empty), void (None).
//
// Module functions: function<&make_ctx, "make_ctx", "ctx_dict">()
// returns a PyMethodDef* with static storage; add it with add_function()
// (module.h). Attribute getters: attribute<&fn, "name">() where fn takes
// `const R&`. The one real constructor: constructor<&fn, "path">()
// where fn returns the record R by value (arguments as for methods); its
// argument errors name the function "Selvex.__new__()".
//
// Inside call logic, fail by throwing: PyErrorPending after setting a Python
// exception (raise_type_error() etc. do both), InternalFailure for a broken
// invariant. Python calls that return a new reference are wrapped with
// new_ref() (NULL -> internal failure "Python API call failed") or
// new_ref_or_raise() (NULL -> the pending Python error propagates).
//
// Threading: everything here runs with the interpreter lock held; the type
// slots and borrow flags need no lock of their own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyselvex {

// ---------------------------------------------------------------------------
// Owning reference.

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference of its own to a borrowed one (may be null).
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  // The new object is in place before the old one is released (as with
  // Py_CLEAR), so code run by that release never sees a dangling pointer.
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Visits the object for the cycle collector (tp_traverse); nothing when
  // null.
  int traverse(visitproc visit, void* arg) const {
    return object_ != nullptr ? visit(object_, arg) : 0;
  }
  // Hands the reference to the caller (e.g. as a return value to CPython).
  PyObject* release() {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// Failures inside call logic.

// Thrown after a Python exception has been set; the boundary returns NULL.
struct PyErrorPending {};

// A failure that is not an error value: a broken invariant, or an interpreter
// allocation the call does not handle. Reaches Python as
// pyselvex.InternalFailure carrying the message.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The internal-failure exception type: derives from BaseException, made once
// per process, not part of the module namespace.
PyObject* internal_failure_type();
// Sets the internal-failure exception with `message` as its only argument. A
// Python error pending at that moment becomes its __cause__.
void set_internal_failure(std::string_view message);

// A new reference from a CPython call; NULL ends the call with the internal
// failure "Python API call failed".
Ref new_ref(PyObject* result);
// A new reference from a CPython call; NULL lets the pending error propagate.
Ref new_ref_or_raise(PyObject* result);

[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);
// Throws PyErrorPending; if no Python error is pending, sets SystemError
// "attempted to fetch exception but none was set" first.
[[noreturn]] void throw_pending();

// The conversion TypeError: "'<qualname>' object cannot be converted to
// '<target>'".
[[noreturn]] void raise_conversion_error(PyObject* object, const char* target);
// `__qualname__` of the object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* object);

// Runs `body` (returning PyObject* or Ref) as one entry point; never throws.
template <typename Body>
PyObject* call_boundary(Body&& body) noexcept;

// ---------------------------------------------------------------------------
// Objects and borrows.

// Every object of a class: header, borrow flag, record.
template <typename R>
struct Object {
  PyObject_HEAD
  Py_ssize_t borrow_flag;  // 0 free, n > 0 shared borrows, -1 exclusive
  R record;
};

// A class record names its class and its type accessor (see the top).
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
// exclusive borrow is held. Released when the guard goes.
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

// Exclusive borrow: fails with RuntimeError "Already borrowed" unless free.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(Py_ssize_t& flag);
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() { *flag_ = 0; }

 private:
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

template <ClassRecord R>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Out of the collector's sight before the record goes: releasing what it
  // holds may run Python code, and with it a collection.
  if constexpr (CollectedRecord<R>) PyObject_GC_UnTrack(self);
  record_of<R>(self).~R();
  free_slot_of<R>(type)(self);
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
// Argument conversions. Arg<T> is built from the placed argument (nullptr
// when an optional one is absent) and yields the value passed to the C++
// function with get(). It throws PyErrorPending on failure.

// A dict argument (dict or subclass), held by a reference of its own.
struct Dict {
  Ref ref;
  PyObject* get() const { return ref.get(); }
};

// The raw UTF-8 of a str (or subclass); "PyString" otherwise. The view lives
// as long as the str object.
std::string_view str_view(PyObject* object);

template <typename T>
struct Arg;

template <>
struct Arg<std::string_view> {
  explicit Arg(PyObject* object) : value(str_view(object)) {}
  std::string_view get() const { return value; }
  std::string_view value;
};
template <>
struct Arg<std::string> {
  explicit Arg(PyObject* object) : value(str_view(object)) {}
  std::string get() const { return value; }
  std::string value;
};
template <typename T>
struct Arg<std::optional<T>> {
  explicit Arg(PyObject* object) {
    if (object != nullptr && object != Py_None) value.emplace(Arg<T>(object).get());
  }
  std::optional<T> get() const { return value; }
  std::optional<T> value;
};
template <>
struct Arg<Dict> {
  explicit Arg(PyObject* object);
  const Dict& get() const { return value; }
  Dict value;
};
template <>
struct Arg<PyObject*> {
  explicit Arg(PyObject* object) : value(object) {}
  PyObject* get() const { return value; }
  PyObject* value;
};
template <ClassRecord R>
struct Arg<const R&> {
  explicit Arg(PyObject* object) : ref(checked(object)), borrow(borrow_flag_of<R>(ref.get())) {}
  const R& get() const { return record_of<R>(ref.get()); }
  static Ref checked(PyObject* object) {
    if (!is_instance<R>(object)) raise_conversion_error(object, R::kClassName);
    return Ref::borrow(object);
  }
  Ref ref;
  SharedBorrow borrow;
};

// ---------------------------------------------------------------------------
// Results: what a C++ function returns becomes a new Python object.

inline PyObject* to_python(Ref value) { return value.release(); }
PyObject* to_python(const std::string& value);
PyObject* to_python(std::string_view value);
PyObject* to_python(bool value);
PyObject* to_python(long long value);
PyObject* to_python(unsigned long long value);
PyObject* to_python(double value);
inline PyObject* to_python(int value) { return to_python(static_cast<long long>(value)); }
inline PyObject* to_python(long value) { return to_python(static_cast<long long>(value)); }
inline PyObject* to_python(unsigned value) {
  return to_python(static_cast<unsigned long long>(value));
}
inline PyObject* to_python(unsigned long value) {
  return to_python(static_cast<unsigned long long>(value));
}
template <typename T>
PyObject* to_python(std::optional<T> value) {
  if (!value) return Py_NewRef(Py_None);
  return to_python(std::move(*value));
}

// ---------------------------------------------------------------------------
// Argument placement.

// Compile-time text, so that names can be template arguments.
template <size_t N>
struct Text {
  char text[N];
  constexpr Text(const char (&value)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = value[i];
  }
};

// What the argument-error texts need to know about one callable.
struct Signature {
  const char* class_name;  // nullptr for module functions
  const char* name;        // "choose", "make_ctx", "__new__"
  const char* const* params;
  int count;
  int required;
};

namespace detail {

// Places positional arguments and keywords into `slots` (one per parameter,
// nullptr where not given) or raises the argument TypeError. `kwnames` holds
// the keyword names whose values follow the positional ones in `args`
// (vectorcall form); `kwargs` is the dict form (tp_new). At most one is set.
void place_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject* kwargs, PyObject** slots);

// Re-raises a pending TypeError as "argument '<name>': <text>"; any other
// pending error stays as it is.
void prefix_argument_error(const char* name);

template <typename Holder>
void convert_into(Holder& holder, PyObject* object, const char* name) {
  try {
    holder.emplace(object);
  } catch (const PyErrorPending&) {
    prefix_argument_error(name);
    throw;
  }
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename... Ps>
constexpr int required_count() {
  constexpr bool optional[] = {is_optional<std::decay_t<Ps>>::value..., false};
  int required = 0;
  bool seen_optional = false;
  for (size_t i = 0; i < sizeof...(Ps); ++i) {
    if (optional[i]) {
      seen_optional = true;
    } else {
      if (seen_optional) return -1;  // a required parameter after an optional one
      ++required;
    }
  }
  return required;
}

template <typename... Ps>
constexpr int required_count_of(std::tuple<Ps...>*) {
  return required_count<Ps...>();
}

// The documentation text of a callable: its signature alone, as CPython
// writes it for built-ins ("choose($self, feature_name, ctx)\n--\n\n"), so
// that help() and inspect.signature() show the parameters while __doc__
// stays None (nothing follows the signature). Optional parameters show their
// default, None; a callable without parameters takes only its self ("/").
template <Text Name, bool IsMethod, int Required, Text... Params>
struct TextSignature {
  static constexpr std::string_view kSelf = IsMethod ? "$self" : "$module";
  static constexpr const char* kNames[] = {Params.text..., nullptr};
  static constexpr size_t kCount = sizeof...(Params);

  static constexpr size_t length() {
    size_t n = std::char_traits<char>::length(Name.text) + 1 + kSelf.size();
    for (size_t i = 0; i < kCount; ++i) {
      n += 2 + std::char_traits<char>::length(kNames[i]) + (int(i) >= Required ? 5 : 0);
    }
    if (kCount == 0) n += 3;  // ", /"
    return n + 6;             // ")\n--\n\n"
  }

  static constexpr std::array<char, length() + 1> make() {
    std::array<char, length() + 1> out{};
    size_t at = 0;
    auto put = [&](std::string_view text) {
      for (char c : text) out[at++] = c;
    };
    put(Name.text);
    put("(");
    put(kSelf);
    for (size_t i = 0; i < kCount; ++i) {
      put(", ");
      put(kNames[i]);
      if (int(i) >= Required) put("=None");
    }
    if (kCount == 0) put(", /");
    put(")\n--\n\n");
    return out;
  }

  static constexpr std::array<char, length() + 1> kText = make();
};

template <typename F>
struct FnTraits;
template <typename Ret, typename... Ps>
struct FnTraits<Ret (*)(Ps...)> {
  using result = Ret;
  using params = std::tuple<Ps...>;
};

// The Arg<> that converts parameter type P: class records by const
// reference, every other type by its plain value type.
template <typename P>
struct ArgType {
  using type = Arg<std::remove_cvref_t<P>>;
};
template <typename P>
  requires ClassRecord<std::remove_cvref_t<P>>
struct ArgType<P> {
  using type = Arg<const std::remove_cvref_t<P>&>;
};
template <typename P>
using ArgHolder = std::optional<typename ArgType<P>::type>;

// Converts the placed slots in parameter order (the comma fold sequences the
// conversions left to right) and calls `call` with the converted values.
template <typename... Ps, size_t... Is, typename Call>
PyObject* convert_and_call(PyObject* const* slots, const char* const* names, Call&& call,
                           std::index_sequence<Is...>) {
  std::tuple<ArgHolder<Ps>...> holders;
  (convert_into(std::get<Is>(holders), slots[Is], names[Is]), ...);
  return call(std::get<Is>(holders)->get()...);
}

template <typename Ret, typename Invoke>
PyObject* invoke_and_convert(Invoke&& invoke) {
  if constexpr (std::is_void_v<Ret>) {
    invoke();
    return Py_NewRef(Py_None);
  } else {
    return to_python(invoke());
  }
}

template <typename Params>
struct Split;
template <typename Self, typename... Ps>
struct Split<std::tuple<Self, Ps...>> {
  using self = Self;
  using rest = std::tuple<Ps...>;
};

template <typename R>
struct SelfGuard {
  explicit SelfGuard(PyObject* self)
      : ref(Arg<const R&>::checked(self)), borrow(borrow_flag_of<R>(self)) {}
  const R& get() const { return record_of<R>(ref.get()); }
  Ref ref;
  SharedBorrow borrow;
};

template <auto Fn, Text Name, typename R, Text... Params, typename... Ps>
PyObject* run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::tuple<Ps...>*) {
  static constexpr const char* names[] = {Params.text..., nullptr};
  static constexpr int required = required_count<Ps...>();
  static_assert(required >= 0, "optional parameters must come last");
  static constexpr Signature sig{R::kClassName, Name.text, names, int(sizeof...(Ps)), required};
  return call_boundary([&]() -> PyObject* {
    SelfGuard<R> guard(self);
    // Every parameter given by position, the common call, needs no placing:
    // the arguments are the slots.
    PyObject* slots[sizeof...(Ps) + 1] = {};
    PyObject* const* placed = slots;
    if (kwnames == nullptr && nargs == Py_ssize_t(sizeof...(Ps))) {
      placed = args;
    } else {
      place_arguments(sig, args, nargs, kwnames, nullptr, slots);
    }
    using Ret = typename FnTraits<decltype(Fn)>::result;
    return convert_and_call<Ps...>(
        placed, names,
        [&](auto&&... values) -> PyObject* {
          return invoke_and_convert<Ret>([&]() -> decltype(auto) {
            return Fn(guard.get(), std::forward<decltype(values)>(values)...);
          });
        },
        std::index_sequence_for<Ps...>{});
  });
}

template <auto Fn, Text Name, Text... Params, typename... Ps>
PyObject* run_function(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       std::tuple<Ps...>*) {
  static constexpr const char* names[] = {Params.text..., nullptr};
  static constexpr int required = required_count<Ps...>();
  static_assert(required >= 0, "optional parameters must come last");
  static constexpr Signature sig{nullptr, Name.text, names, int(sizeof...(Ps)), required};
  return call_boundary([&]() -> PyObject* {
    PyObject* slots[sizeof...(Ps) + 1] = {};
    PyObject* const* placed = slots;
    if (kwnames == nullptr && nargs == Py_ssize_t(sizeof...(Ps))) {
      placed = args;  // every parameter by position: nothing to place
    } else {
      place_arguments(sig, args, nargs, kwnames, nullptr, slots);
    }
    using Ret = typename FnTraits<decltype(Fn)>::result;
    return convert_and_call<Ps...>(
        placed, names,
        [&](auto&&... values) -> PyObject* {
          return invoke_and_convert<Ret>(
              [&]() -> decltype(auto) { return Fn(std::forward<decltype(values)>(values)...); });
        },
        std::index_sequence_for<Ps...>{});
  });
}

template <auto Fn, Text... Params, typename... Ps>
PyObject* run_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs,
                          std::tuple<Ps...>*) {
  using R = typename FnTraits<decltype(Fn)>::result;
  static constexpr const char* names[] = {Params.text..., nullptr};
  static constexpr int required = required_count<Ps...>();
  static_assert(required >= 0, "optional parameters must come last");
  static constexpr Signature sig{R::kClassName, "__new__", names, int(sizeof...(Ps)), required};
  (void)type;
  return call_boundary([&]() -> PyObject* {
    Py_ssize_t nargs = PyTuple_Size(args);
    std::vector<PyObject*> positional(size_t(nargs > 0 ? nargs : 0));
    for (Py_ssize_t i = 0; i < nargs; ++i) positional[size_t(i)] = PyTuple_GetItem(args, i);
    PyObject* slots[sizeof...(Ps) + 1] = {};
    place_arguments(sig, positional.data(), nargs, nullptr, kwargs, slots);
    return convert_and_call<Ps...>(
        slots, names,
        [&](auto&&... values) -> PyObject* {
          return create<R>(Fn(std::forward<decltype(values)>(values)...)).release();
        },
        std::index_sequence_for<Ps...>{});
  });
}

}  // namespace detail

// A method entry for ClassMembers::methods. Fn: Ret fn(const R&, Ps...).
template <auto Fn, Text Name, Text... Params>
PyMethodDef method() {
  using Traits = detail::FnTraits<decltype(Fn)>;
  using SelfParam = typename detail::Split<typename Traits::params>::self;
  using Rest = typename detail::Split<typename Traits::params>::rest;
  using R = std::remove_cvref_t<SelfParam>;
  static_assert(std::is_same_v<SelfParam, const R&>, "a method's first parameter is const R&");
  static_assert(std::tuple_size_v<Rest> == sizeof...(Params), "one name per parameter");
  if constexpr (sizeof...(Params) == 0) {
    PyCFunction noargs = [](PyObject* self, PyObject*) -> PyObject* {
      return call_boundary([&]() -> PyObject* {
        detail::SelfGuard<R> guard(self);
        return detail::invoke_and_convert<typename Traits::result>(
            [&]() -> decltype(auto) { return Fn(guard.get()); });
      });
    };
    return PyMethodDef{Name.text, noargs, METH_NOARGS,
                       detail::TextSignature<Name, true, 0>::kText.data()};
  } else {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    Fast fast = [](PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) -> PyObject* {
      return detail::run_method<Fn, Name, R, Params...>(self, args, nargs, kwnames,
                                                        static_cast<Rest*>(nullptr));
    };
    using Doc = detail::TextSignature<Name, true, detail::required_count_of(static_cast<Rest*>(nullptr)),
                                      Params...>;
    return PyMethodDef{Name.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast)),
                       METH_FASTCALL | METH_KEYWORDS, Doc::kText.data()};
  }
}

// A read-only attribute for ClassMembers::getters. Fn: Ret fn(const R&).
template <auto Fn, Text Name>
PyGetSetDef attribute() {
  using Traits = detail::FnTraits<decltype(Fn)>;
  using SelfParam = std::tuple_element_t<0, typename Traits::params>;
  using R = std::remove_cvref_t<SelfParam>;
  static_assert(std::tuple_size_v<typename Traits::params> == 1, "a getter takes only self");
  ::getter get = [](PyObject* self, void*) -> PyObject* {
    return call_boundary([&]() -> PyObject* {
      detail::SelfGuard<R> guard(self);
      return detail::invoke_and_convert<typename Traits::result>(
          [&]() -> decltype(auto) { return Fn(guard.get()); });
    });
  };
  return PyGetSetDef{Name.text, get, nullptr, nullptr, nullptr};
}

// A module function; the PyMethodDef has static storage, as CPython requires.
template <auto Fn, Text Name, Text... Params>
PyMethodDef* function() {
  using Traits = detail::FnTraits<decltype(Fn)>;
  using Params_ = typename Traits::params;
  static_assert(std::tuple_size_v<Params_> == sizeof...(Params), "one name per parameter");
  if constexpr (sizeof...(Params) == 0) {
    static PyMethodDef def{Name.text,
                           [](PyObject*, PyObject*) -> PyObject* {
                             return call_boundary([&]() -> PyObject* {
                               return detail::invoke_and_convert<typename Traits::result>(
                                   [&]() -> decltype(auto) { return Fn(); });
                             });
                           },
                           METH_NOARGS, detail::TextSignature<Name, false, 0>::kText.data()};
    return &def;
  } else {
    using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
    Fast fast = [](PyObject*, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) -> PyObject* {
      return detail::run_function<Fn, Name, Params...>(args, nargs, kwnames,
                                                       static_cast<Params_*>(nullptr));
    };
    using Doc = detail::TextSignature<Name, false,
                                      detail::required_count_of(static_cast<Params_*>(nullptr)),
                                      Params...>;
    static PyMethodDef def{Name.text,
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast)),
                           METH_FASTCALL | METH_KEYWORDS, Doc::kText.data()};
    return &def;
  }
}

// The constructor slot for ClassMembers::constructor. Fn: R fn(Ps...).
template <auto Fn, Text... Params>
newfunc constructor() {
  using Traits = detail::FnTraits<decltype(Fn)>;
  using Params_ = typename Traits::params;
  static_assert(std::tuple_size_v<Params_> == sizeof...(Params), "one name per parameter");
  return [](PyTypeObject* type, PyObject* args, PyObject* kwargs) -> PyObject* {
    return detail::run_constructor<Fn, Params...>(type, args, kwargs,
                                                  static_cast<Params_*>(nullptr));
  };
}

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
void set_boundary_failure(const char* message);
}

template <typename Body>
PyObject* call_boundary(Body&& body) noexcept {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<Body>, Ref>) {
      return body().release();
    } else {
      return body();
    }
  } catch (const PyErrorPending&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const std::bad_alloc&) {
    detail::set_boundary_failure("out of memory");
  } catch (const std::exception& e) {
    detail::set_boundary_failure(e.what());
  } catch (...) {
    detail::set_boundary_failure("unknown internal failure");
  }
  return nullptr;
}

template <ClassRecord R, typename Build>
Ref create_with(Build&& build) {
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
    // to the heap type taken, which dealloc gives back.
    object = PyObject_Init(static_cast<PyObject*>(PyObject_Malloc(sizeof(Object<R>))), type);
  }
  if (object == nullptr) {
    PyErr_Clear();
    throw InternalFailure(std::string("could not allocate ") + R::kClassName);
  }
  auto* typed = reinterpret_cast<Object<R>*>(object);
  typed->borrow_flag = 0;
  try {
    new (&typed->record) R(build());
  } catch (...) {
    detail::free_slot_of<R>(type)(object);
    Py_DECREF(type);
    throw;
  }
  if constexpr (CollectedRecord<R>) PyObject_GC_Track(object);
  return Ref::steal(object);
}

template <ClassRecord R>
Ref create(R record) {
  return create_with<R>([&]() -> R&& { return std::move(record); });
}

}  // namespace pyselvex
