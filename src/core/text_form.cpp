/*
 * Writes a JSON value in its text form by one recursive walk. The nested flag is false only for
 * the top value, so a top-level string is written bare, while strings inside arrays and objects
 * are quoted. Object keys go through the same quoting by being wrapped as JSON strings.
 */
#include "core/text_form.hpp"

namespace talvor::core {
namespace {

void append_form(std::string& out, const Json& value, bool nested) {
  switch (value.type()) {
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!nested) {
        out += s;
        return;
      }
      out += '\'';
      for (char c : s) {
        // Inside quotes only backslash and single quote are escaped; every other byte, newlines
        // included, is written as it is. Example: it's becomes 'it\'s'.
        if (c == '\\') {
          out += "\\\\";
        } else if (c == '\'') {
          out += "\\'";
        } else {
          out += c;
        }
      }
      out += '\'';
      return;
    }
    case Json::value_t::null:
      out += "None";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_float(value.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& child : value) {
        if (!first) out += ", ";
        first = false;
        append_form(out, child, true);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Keys are always strings, so they print quoted; for example {"a": 1} becomes {'a': 1}.
        append_form(out, Json(it.key()), true);
        out += ": ";
        append_form(out, it.value(), true);
      }
      out += '}';
      return;
    }
    // Any value type not handled above prints as None.
    default:
      out += "None";
  }
}

}  // namespace

std::string text_form(const Json& value) {
  std::string out;
  append_form(out, value, false);
  return out;
}

}  // namespace talvor::core
