/*
 * Maps public content to and from JSON. Decoding works through one field reader per object and
 * hands each array element to the decoder for its type; the outcome is the status that Done
 * returns. Only the shape is handled here: ranges, lengths and duplicates are left to Validate.
 * Writing shares one member list between plain content and site information.
 */
#include "internal/controlrecords/records.h"
#include "internal/publiccontent/content.h"

namespace tovik::publiccontent {
namespace {

namespace json = base::json;
using json::Fields;
using json::KeyMatch;
using json::Unknown;

base::Status DecodeNotice(const json::Value& v, Notice& out) {
  Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
  f.Get("id", out.id)
      .Get("title", out.title)
      .Get("body", out.body)
      .Get("published", out.published)
      .Get("revision", out.revision);
  // Has to come before Done, as it reads through the same field reader.
  controlrecords::GetTime(f, "published_at", out.published_at);
  return f.Done();
}

base::Status DecodeRelease(const json::Value& v, Release& out) {
  Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
  f.Get("product", out.product)
      .Get("version", out.version)
      .Get("notes", out.notes)
      .Get("download_url", out.download_url)
      .Get("published", out.published);
  return f.Done();
}

// Makes the callback that decodes one array element and appends it. It holds the list by
// reference, so it must not outlive the vector; decode_one is copied. Elements join whatever the
// list already holds.
template <class T, class DecodeOne>
Fields::ElementFn AppendTo(std::vector<T>& list, DecodeOne decode_one) {
  return [&list, decode_one](const json::Value& element, std::size_t) {
    T item;
    auto s = decode_one(element, item);
    // An element that fails is not appended, and its status goes back to the array reader.
    if (s) list.push_back(std::move(item));
    return s;
  };
}

// Writes members without the enclosing braces, so each Write overload can open the object itself
// and add members of its own.
void WriteFields(json::Writer& w, const Content& c) {
  w.Field("version", c.version).Field("website_url", c.website_url).Key("notices").BeginArray();
  for (const Notice& n : c.notices) {
    w.BeginObject()
        .Field("id", n.id)
        .Field("title", n.title)
        .Field("body", n.body)
        .Field("published", n.published)
        .Field("revision", n.revision);
    // An unset time leaves the key out altogether instead of writing a null.
    if (n.published_at) w.Field("published_at", controlrecords::FormatTime(*n.published_at));
    w.EndObject();
  }
  w.EndArray().Key("releases").BeginArray();
  for (const Release& r : c.releases) {
    w.BeginObject()
        .Field("product", r.product)
        .Field("version", r.version)
        .Field("notes", r.notes)
        .Field("download_url", r.download_url)
        .Field("published", r.published)
        .EndObject();
  }
  w.EndArray();
}

}  // namespace

base::Status Decode(const json::Value& v, Content& out) {
  Fields f(v, Unknown::kRefuse, KeyMatch::kFoldCase);
  f.Get("version", out.version).Get("website_url", out.website_url);
  f.Array("notices", AppendTo(out.notices, DecodeNotice));
  f.Array("releases", AppendTo(out.releases, DecodeRelease));
  return f.Done();
}

void Write(json::Writer& w, const Content& content) {
  w.BeginObject();
  WriteFields(w, content);
  w.EndObject();
}

// The content members and the three version members end up side by side in one object, with no
// nested content object.
void Write(json::Writer& w, const SiteInfo& info) {
  w.BeginObject();
  WriteFields(w, info.content);
  w.Field("current_version", info.current_version)
      .Field("latest_version", info.latest_version)
      .Field("update_available", info.update_available)
      .EndObject();
}

}  // namespace tovik::publiccontent
