#pragma once
// Implementations with named, typed parameters. A function declared with pyx parameters is
// implemented by a callable whose C++ parameters follow the declaration in order:
//
//   {req("tid", Kind::Int, "int"), opt("limit", Kind::Int, py::int_(100), "int")}
//   [](py::handle self, long long tid, long long limit) { ... }
//
// Leading parameters (the instance, a native class's state) come first; a varargs function takes
// a trailing Rest, a varkw function a trailing Extra. When the function is made, the callable is
// checked against the declaration: one C++ parameter per declared one, each of a type that can
// hold what its kind accepts (std::optional or an object type where None is accepted). A mismatch
// is a programming error and fails the module's import.
//
// C++ types per kind: Int - long long, int (range-checked) or py::int_ (any size); Real - double
// or py::float_; Bool - bool or py::bool_; Str - std::string or py::str; Dict - py::dict; List -
// py::list; any kind - py::object or py::handle, which keep the value as parsed. A parameter
// declared without a kind takes its C++ type's (Any for py::object and py::handle); a kind the
// C++ type states already, or an annotation that only repeats the kind's name, is refused, so
// that each is said once.

#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pyx/function.h"
#include "pyx/text.h"

namespace pyx {

// The instance a method is called on, for native-class methods that also need it.
class Self : public py::handle {
 public:
  explicit Self(py::handle h) : py::handle(h) {}
};

// The extra positional arguments of a varargs function.
class Rest : public py::tuple {
 public:
  explicit Rest(py::tuple t) : py::tuple(std::move(t)) {}
};

// The unknown keyword arguments of a varkw function.
class Extra : public py::dict {
 public:
  explicit Extra(py::dict d) : py::dict(std::move(d)) {}
};

// How a method takes its arguments, beyond its declared parameters.
struct MethodOptions {
  bool varargs = false;          // extra positionals, taken as a trailing Rest
  bool varkw = false;            // unknown keywords, taken as a trailing Extra
  bool counts_instance = false;  // count errors include the instance (see Signature)
  bool abstract = false;         // an abstract method of an abc.ABC class
  std::string rest_name = "args";  // the names the signature shows for the extra arguments
  std::string extra_name = "kwargs";
};

namespace named {

template <typename T>
using bare = std::remove_cvref_t<T>;

// The binding machinery's view of the parsed arguments; implementations get them by name.
struct Access {
  static py::handle instance(const Args& a) { return a.self_; }
  static py::handle value(const Args& a, std::size_t i) { return a.values_[i]; }
  static Rest rest(const Args& a) {
    return Rest(a.rest_ ? py::reinterpret_borrow<py::tuple>(a.rest_) : py::tuple());
  }
  static Extra extra(const Args& a) {
    return Extra(a.extra_ ? py::reinterpret_borrow<py::dict>(a.extra_) : py::dict());
  }
};

// How a declared parameter's parsed value becomes a C++ argument of type T.
template <typename T>
struct Conv {
  static_assert(sizeof(T) == 0, "no conversion from a declared parameter to this C++ type");
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Conv<T> {
  static constexpr bool nullable = false;
  static constexpr Kind kind = Kind::Int;
  static T get(py::handle v) {
    const long long n = PyLong_AsLongLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::in_range<T>(n)) {
      PyErr_SetString(PyExc_OverflowError, "integer argument out of range");
      throw py::error_already_set();
    }
    return static_cast<T>(n);
  }
};

template <>
struct Conv<double> {
  static constexpr bool nullable = false;
  static constexpr Kind kind = Kind::Real;
  static double get(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
};

template <>
struct Conv<bool> {
  static constexpr bool nullable = false;
  static constexpr Kind kind = Kind::Bool;
  static bool get(py::handle v) { return v.ptr() == Py_True; }
};

template <>
struct Conv<std::string> {
  static constexpr bool nullable = false;
  static constexpr Kind kind = Kind::Str;
  static std::string get(py::handle v) { return utf8(v); }
};

// Python object types keep the value itself; the parser has already checked or converted it to
// exactly that kind.
template <typename T, Kind K>
struct ObjectConv {
  static constexpr bool nullable = false;
  static constexpr Kind kind = K;
  static T get(py::handle v) { return py::reinterpret_borrow<T>(v); }
};
template <>
struct Conv<py::int_> : ObjectConv<py::int_, Kind::Int> {};
template <>
struct Conv<py::float_> : ObjectConv<py::float_, Kind::Real> {};
template <>
struct Conv<py::bool_> : ObjectConv<py::bool_, Kind::Bool> {};
template <>
struct Conv<py::str> : ObjectConv<py::str, Kind::Str> {};
template <>
struct Conv<py::dict> : ObjectConv<py::dict, Kind::Dict> {};
template <>
struct Conv<py::list> : ObjectConv<py::list, Kind::List> {};

template <>
struct Conv<py::object> {
  static constexpr bool nullable = true;
  static constexpr Kind kind = Kind::Any;
  static py::object get(py::handle v) { return py::reinterpret_borrow<py::object>(v); }
};

template <>
struct Conv<py::handle> {
  static constexpr bool nullable = true;
  static constexpr Kind kind = Kind::Any;
  static py::handle get(py::handle v) { return v; }
};

template <typename T>
struct Conv<std::optional<T>> {
  static constexpr bool nullable = true;
  static constexpr Kind kind = Conv<T>::kind;
  static std::optional<T> get(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return Conv<T>::get(v);
  }
};

template <typename T>
constexpr bool is_rest = std::same_as<bare<T>, Rest>;
template <typename T>
constexpr bool is_extra = std::same_as<bare<T>, Extra>;

template <typename T>
bare<T> extract(const Args& a, std::size_t i) {
  if constexpr (is_rest<T>)
    return Access::rest(a);
  else if constexpr (is_extra<T>)
    return Access::extra(a);
  else
    return Conv<bare<T>>::get(Access::value(a, i));
}

// The parameter types of a callable (a lambda or a function pointer).
template <typename F>
struct Traits : Traits<decltype(&bare<F>::operator())> {};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...) const> {
  using Params = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct Traits<R (C::*)(A...)> {
  using Params = std::tuple<A...>;
};
template <typename R, typename... A>
struct Traits<R (*)(A...)> {
  using Params = std::tuple<A...>;
};

// The tuple type without its first N element types.
template <std::size_t N, typename Tuple>
struct Drop {
  template <std::size_t... I>
  static std::tuple<std::tuple_element_t<N + I, Tuple>...> pick(std::index_sequence<I...>);
  using type = decltype(pick(std::make_index_sequence<std::tuple_size_v<Tuple> - N>{}));
};

template <typename F>
using params_of = typename Traits<F>::Params;

template <typename F, std::size_t I>
using param_at = bare<std::tuple_element_t<I, params_of<F>>>;

[[noreturn]] void mismatch(const Signature& s, const std::string& what);

// Settles each declared kind from its C++ type (see the top of this file).
void settle(Signature& s, Param& p, Kind typed);

template <typename Tuple>
struct Check;
template <typename... P>
struct Check<std::tuple<P...>> {
  static void run(Signature& s) {
    constexpr std::size_t plain = (std::size_t{0} + ... + (is_rest<P> || is_extra<P> ? 0 : 1));
    constexpr bool rest = (false || ... || is_rest<P>);
    constexpr bool extra = (false || ... || is_extra<P>);
    if (plain != s.params.size())
      mismatch(s, "the implementation takes " + std::to_string(plain) + " parameters, " +
                      std::to_string(s.params.size()) + " are declared");
    if (rest != s.varargs) mismatch(s, "Rest must be taken exactly when extra positionals are");
    if (extra != s.varkw) mismatch(s, "Extra must be taken exactly when extra keywords are");
    [[maybe_unused]] std::size_t i = 0;
    [[maybe_unused]] bool specials = false;
    (one<P>(s, i, specials), ...);
  }

  template <typename T>
  static void one(Signature& s, std::size_t& i, bool& specials) {
    if constexpr (is_rest<T> || is_extra<T>) {
      specials = true;
    } else {
      if (specials) mismatch(s, "Rest and Extra must come last");
      Param& p = s.params[i++];
      settle(s, p, Conv<bare<T>>::kind);
      if (p.fallback && p.fallback.is_none() && !p.fresh && !Conv<bare<T>>::nullable)
        mismatch(s, "parameter '" + p.name + "' accepts None: take it as optional or object");
    }
  }
};

template <typename R>
py::object result(R&& r) {
  if constexpr (std::is_base_of_v<py::object, bare<R>>)
    return std::forward<R>(r);
  else if constexpr (std::is_base_of_v<py::handle, bare<R>>)
    return py::reinterpret_borrow<py::object>(r);
  else if constexpr (std::is_convertible_v<R, py::object>)  // attribute and item accessors
    return py::object(std::forward<R>(r));
  else
    return py::cast(std::forward<R>(r));
}

// Calls `f` with the leading arguments, then the declared ones converted from `a`.
template <typename Params, typename F, typename... Lead>
py::object invoke(F& f, const Args& a, Lead&&... lead) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> py::object {
    using R = decltype(f(std::forward<Lead>(lead)..., extract<std::tuple_element_t<I, Params>>(a, I)...));
    if constexpr (std::is_void_v<R>) {
      f(std::forward<Lead>(lead)..., extract<std::tuple_element_t<I, Params>>(a, I)...);
      return py::none();
    } else {
      return result(f(std::forward<Lead>(lead)..., extract<std::tuple_element_t<I, Params>>(a, I)...));
    }
  }(std::make_index_sequence<std::tuple_size_v<Params>>{});
}

// An Impl for a free function: all parameters are declared ones.
template <typename F>
Impl free(Signature& s, F f) {
  using Params = params_of<F>;
  Check<Params>::run(s);
  return [f = std::move(f)](const Args& a) mutable { return invoke<Params>(f, a); };
}

// An Impl for a method whose first parameter is the instance (py::handle, py::object or Self).
template <typename F>
Impl method(Signature& s, F f) {
  using Params = typename Drop<1, params_of<F>>::type;
  using First = param_at<F, 0>;
  static_assert(std::is_base_of_v<py::handle, First>, "a method takes its instance first");
  Check<Params>::run(s);
  return [f = std::move(f)](const Args& a) mutable {
    return invoke<Params>(f, a, First(py::reinterpret_borrow<py::object>(Access::instance(a))));
  };
}

// Whether a native-class method takes the instance (Self) after its state.
template <typename F>
constexpr bool takes_self() {
  if constexpr (std::tuple_size_v<params_of<F>> < 2)
    return false;
  else
    return std::same_as<param_at<F, 1>, Self>;
}

}  // namespace named

// A free-standing function of the package's kind (a closure made at run time); `signature`
// declares no instance.
template <typename F>
py::object function(Signature signature, std::string doc, F f, std::string module = {}) {
  if (signature.method) named::mismatch(signature, "a free function takes no instance");
  Impl impl = named::free(signature, std::move(f));
  return detail::make_function(std::move(signature), std::move(doc), std::move(impl),
                               std::move(module));
}

// Adds a free function with named parameters to a module.
template <typename F>
void def(py::module_ module, std::string name, std::vector<Param> params, std::string doc, F f) {
  module.attr(name.c_str()) = function(Signature{name, std::move(params)}, std::move(doc),
                                       std::move(f), module.attr("__name__").cast<std::string>());
}

}  // namespace pyx
