// Argument placement: the entry points CPython calls for every method,
// attribute getter, module function and constructor. method<>(),
// attribute<>(), function<>() and constructor<>() wrap a C++ function; each
// entry point runs inside call_boundary(), type-checks self and borrows it
// shared, places the arguments by position or keyword (with the
// interpreter's TypeError texts), converts them in parameter order (nothing
// after the first failure), calls the function and converts its result.
// Everything here runs with the interpreter lock held.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame_conversions.h"

namespace pyselvex {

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
    return to_python(invoke()).release();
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

template <typename... Ps>
constexpr Signature signature_of(const char* class_name, const char* name,
                                 const char* const* params) {
  static_assert(required_count<Ps...>() >= 0, "optional parameters must come last");
  return Signature{class_name, name, params, int(sizeof...(Ps)), required_count<Ps...>()};
}

// Places vectorcall arguments for parameters Ps, converts them in order and
// calls `call` with the values. Every parameter given by position, the
// common call, needs no placing: the arguments are the slots.
template <typename... Ps, typename Call>
PyObject* place_and_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Call&& call) {
  PyObject* slots[sizeof...(Ps) + 1] = {};
  PyObject* const* placed = slots;
  if (kwnames == nullptr && nargs == Py_ssize_t(sizeof...(Ps))) {
    placed = args;
  } else {
    place_arguments(sig, args, nargs, kwnames, nullptr, slots);
  }
  return convert_and_call<Ps...>(placed, sig.params, call, std::index_sequence_for<Ps...>{});
}

// A method without parameters or an attribute getter: Fn(self) alone.
template <auto Fn, typename R>
PyObject* run_on_self(PyObject* self) {
  return call_boundary([&]() -> PyObject* {
    SelfGuard<R> guard(self);
    return invoke_and_convert<typename FnTraits<decltype(Fn)>::result>(
        [&]() -> decltype(auto) { return Fn(guard.get()); });
  });
}

template <auto Fn, Text Name, typename R, Text... Params, typename... Ps>
PyObject* run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::tuple<Ps...>*) {
  static constexpr const char* names[] = {Params.text..., nullptr};
  static constexpr Signature sig = signature_of<Ps...>(R::kClassName, Name.text, names);
  using Ret = typename FnTraits<decltype(Fn)>::result;
  return call_boundary([&]() -> PyObject* {
    SelfGuard<R> guard(self);
    return place_and_call<Ps...>(sig, args, nargs, kwnames, [&](auto&&... values) -> PyObject* {
      return invoke_and_convert<Ret>([&]() -> decltype(auto) {
        return Fn(guard.get(), std::forward<decltype(values)>(values)...);
      });
    });
  });
}

template <auto Fn, Text Name, Text... Params, typename... Ps>
PyObject* run_function(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       std::tuple<Ps...>*) {
  static constexpr const char* names[] = {Params.text..., nullptr};
  static constexpr Signature sig = signature_of<Ps...>(nullptr, Name.text, names);
  using Ret = typename FnTraits<decltype(Fn)>::result;
  return call_boundary([&]() -> PyObject* {
    return place_and_call<Ps...>(sig, args, nargs, kwnames, [&](auto&&... values) -> PyObject* {
      return invoke_and_convert<Ret>(
          [&]() -> decltype(auto) { return Fn(std::forward<decltype(values)>(values)...); });
    });
  });
}

template <auto Fn, Text... Params, typename... Ps>
PyObject* run_constructor(PyObject* args, PyObject* kwargs, std::tuple<Ps...>*) {
  using R = typename FnTraits<decltype(Fn)>::result;
  static constexpr const char* names[] = {Params.text..., nullptr};
  static constexpr Signature sig = signature_of<Ps...>(R::kClassName, "__new__", names);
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

// A method entry for ClassMembers::methods. Fn: Ret fn(const R&, Ps...):
// self is its record; each further parameter is converted from the Python
// argument named by Params, in that order. Parameters of type std::optional
// are optional (absent or None gives std::nullopt) and must come last. A
// method without parameters gets METH_NOARGS.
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
      return detail::run_on_self<Fn, R>(self);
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
    using Doc =
        detail::TextSignature<Name, true, detail::required_count_of(static_cast<Rest*>(nullptr)),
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
    return detail::run_on_self<Fn, R>(self);
  };
  return PyGetSetDef{Name.text, get, nullptr, nullptr, nullptr};
}

// A module function, parameters as for methods; the PyMethodDef has static
// storage, as CPython requires (add it with add_function(), module.h).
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
    using Doc =
        detail::TextSignature<Name, false,
                              detail::required_count_of(static_cast<Params_*>(nullptr)), Params...>;
    static PyMethodDef def{Name.text,
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast)),
                           METH_FASTCALL | METH_KEYWORDS, Doc::kText.data()};
    return &def;
  }
}

// The constructor slot for ClassMembers::constructor. Fn: R fn(Ps...), the
// record of the new object by value, parameters as for methods; its argument
// errors name the function "<Class>.__new__()".
template <auto Fn, Text... Params>
newfunc constructor() {
  using Traits = detail::FnTraits<decltype(Fn)>;
  using Params_ = typename Traits::params;
  static_assert(std::tuple_size_v<Params_> == sizeof...(Params), "one name per parameter");
  return [](PyTypeObject*, PyObject* args, PyObject* kwargs) -> PyObject* {
    return detail::run_constructor<Fn, Params...>(args, kwargs, static_cast<Params_*>(nullptr));
  };
}

}  // namespace pyselvex
