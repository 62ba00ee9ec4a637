// JSON parsing with a bound on the nesting depth, enforced while the text is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tovik::lt {

// Parses one JSON value (text after it is not read; comments are not allowed) and stops at the
// first array or object nested deeper than the bound, before reading any further: a hostile file
// costs no more than its first levels, however large it is. Parameter files are a few levels
// deep, and their documents are later walked recursively, so a bound also keeps that walk small.
//
// Thread: stateless; any thread.
class BoundedJsonParser {
 public:
  // Parses `first`..`last` (characters) into `out`. True when a complete value was read whose
  // containers all lie at depth `max_depth` or less (the root at depth 0); false for text that is
  // not JSON and for a deeper document, which is refused when its first container past the bound
  // opens. `out` holds an unspecified value after a false result. Nothing throws, except
  // std::bad_alloc when the document cannot be held.
  template <typename Iterator>
  static bool Parse(Iterator first, Iterator last, std::size_t max_depth, nlohmann::json& out) {
    Handler handler(out, max_depth);
    try {
      return nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                       /*strict=*/false) &&
             !handler.Refused();
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }

  static bool Parse(std::string_view content, std::size_t max_depth, nlohmann::json& out) {
    return Parse(content.begin(), content.end(), max_depth, out);
  }

 private:
  // The library's document builder, stopped by its depth count.
  class Handler {
   public:
    Handler(nlohmann::json& out, std::size_t max_depth) : dom_(out, false), max_depth_(max_depth) {}

    bool Refused() const { return refused_; }

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(std::int64_t value) { return dom_.number_integer(value); }
    bool number_unsigned(std::uint64_t value) { return dom_.number_unsigned(value); }
    bool number_float(double value, const std::string& text) {
      return dom_.number_float(value, text);
    }
    bool string(std::string& value) { return dom_.string(value); }
    bool binary(nlohmann::json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t elements) { return Open() && dom_.start_object(elements); }
    bool key(std::string& value) { return dom_.key(value); }
    bool end_object() {
      --open_;
      return dom_.end_object();
    }
    bool start_array(std::size_t elements) { return Open() && dom_.start_array(elements); }
    bool end_array() {
      --open_;
      return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::json::exception& error) {
      return dom_.parse_error(position, token, error);
    }

   private:
    // The container about to open lies at depth open_ (the root's at 0).
    bool Open() {
      if (open_ > max_depth_) {
        refused_ = true;
        return false;
      }
      ++open_;
      return true;
    }

    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
    std::size_t max_depth_;
    std::size_t open_ = 0;
    bool refused_ = false;
  };
};

}  // namespace tovik::lt
