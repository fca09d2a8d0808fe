/* Strict parsing of the JSON form of records (record_json.h) into a document
 * tree. The tree is built by our own SAX handler, which refuses a repeated
 * member (the tree would keep only the last one) and nesting deeper than
 * kMaxJsonDepth while it reads. Every value is appended to its container in
 * constant time, so parsing is linear in the document: the parser's callback
 * form, which we used before, walks the parent container each time an object
 * closes, which made a list of n objects cost n^2/2 steps.
 *
 * A template over the tree type, so that tests can count the steps the
 * parser takes over lists; reading records uses nlohmann::json. Not
 * thread-safe per handler; handlers share nothing. */
#ifndef QOB_RECORD_JSON_PARSE_H
#define QOB_RECORD_JSON_PARSE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qob {

inline constexpr size_t kMaxJsonDepth = 64;

template <class Json> class StrictTreeBuilder {
  public:
    using string_t = typename Json::string_t;

    /* Builds into root; a refusal or a syntax error leaves its text in error
     * (without the "JSON: " prefix). */
    StrictTreeBuilder(Json &root, std::string &error) : root_(root), error_(error) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(typename Json::number_integer_t v) { return scalar(v); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return scalar(v); }
    bool number_float(typename Json::number_float_t v, const string_t &) { return scalar(v); }
    bool string(string_t &v) { return scalar(std::move(v)); }
    bool binary(typename Json::binary_t &v) { return scalar(std::move(v)); } /* only binary formats have it */

    bool start_object(size_t) { return open(Json::value_t::object); }
    bool start_array(size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t &name)
    {
        if (too_deep()) return false;
        auto &members = *open_.back()->template get_ptr<typename Json::object_t *>();
        const auto [at, added] = members.try_emplace(name);
        if (!added) return refuse("repeated member \"" + name + "\"");
        member_ = &at->second;
        return true;
    }

    template <class Exception> bool parse_error(size_t, const std::string &, const Exception &e)
    {
        error_ = e.what();
        return false;
    }

  private:
    Json &root_;
    std::string &error_;
    std::vector<Json *> open_; /* the containers being read, innermost last */
    Json *member_ = nullptr;   /* the member whose key was read last */

    bool refuse(std::string reason)
    {
        error_ = std::move(reason);
        return false;
    }

    /* Depth counts the containers around a value or key, as the limit
     * always has: a value inside 65 nested lists is refused. */
    bool too_deep()
    {
        if (open_.size() <= kMaxJsonDepth) return false;
        refuse("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return true;
    }

    template <class Value> Json *place(Value &&v)
    {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(v));
            return &root_;
        }
        if (auto *items = open_.back()->template get_ptr<typename Json::array_t *>()) {
            items->emplace_back(std::forward<Value>(v));
            return &items->back();
        }
        *member_ = Json(std::forward<Value>(v));
        return member_;
    }

    template <class Value> bool scalar(Value &&v)
    {
        if (too_deep()) return false;
        place(std::forward<Value>(v));
        return true;
    }

    bool open(typename Json::value_t kind)
    {
        if (too_deep()) return false;
        open_.push_back(place(kind));
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }
};

/* Parses text into document; false with error set (see StrictTreeBuilder). */
template <class Json> bool parse_strict(std::string_view text, Json &document, std::string &error)
{
    StrictTreeBuilder<Json> builder(document, error);
    return Json::sax_parse(text.begin(), text.end(), &builder);
}

} // namespace qob

#endif
