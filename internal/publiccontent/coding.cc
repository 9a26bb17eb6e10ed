#include "internal/controlrecords/records.h"
#include "internal/publiccontent/content.h"

namespace tovik::publiccontent {
namespace {

namespace json = base::json;
using json::Fields;
using json::KeyMatch;
using json::Unknown;

base::Status decode_notice(const json::Value& v, Notice& out) {
  Fields f(v, Unknown::refuse, KeyMatch::fold_case);
  f.get("id", out.id)
      .get("title", out.title)
      .get("body", out.body)
      .get("published", out.published)
      .get("revision", out.revision);
  if (const json::Value* at = f.raw("published_at")) {
    f.keep(controlclient::DecodeTime(*at, out.published_at, "published_at"));
  }
  return f.done();
}

base::Status decode_release(const json::Value& v, Release& out) {
  Fields f(v, Unknown::refuse, KeyMatch::fold_case);
  f.get("product", out.product)
      .get("version", out.version)
      .get("notes", out.notes)
      .get("download_url", out.download_url)
      .get("published", out.published);
  return f.done();
}

template <class T, class DecodeOne>
Fields::ElementFn append_to(std::vector<T>& list, DecodeOne decode_one) {
  return [&list, decode_one](const json::Value& element, std::size_t) {
    T item;
    auto s = decode_one(element, item);
    if (s) list.push_back(std::move(item));
    return s;
  };
}

void write_fields(json::Writer& w, const Content& c) {
  w.field("version", c.version).field("website_url", c.website_url).key("notices").begin_array();
  for (const Notice& n : c.notices) {
    w.begin_object()
        .field("id", n.id)
        .field("title", n.title)
        .field("body", n.body)
        .field("published", n.published)
        .field("revision", n.revision);
    if (n.published_at) w.field("published_at", controlclient::FormatTime(*n.published_at));
    w.end_object();
  }
  w.end_array().key("releases").begin_array();
  for (const Release& r : c.releases) {
    w.begin_object()
        .field("product", r.product)
        .field("version", r.version)
        .field("notes", r.notes)
        .field("download_url", r.download_url)
        .field("published", r.published)
        .end_object();
  }
  w.end_array();
}

}  // namespace

base::Status Decode(const json::Value& v, Content& out) {
  Fields f(v, Unknown::refuse, KeyMatch::fold_case);
  f.get("version", out.version).get("website_url", out.website_url);
  f.array("notices", append_to(out.notices, decode_notice));
  f.array("releases", append_to(out.releases, decode_release));
  return f.done();
}

void Write(json::Writer& w, const Content& content) {
  w.begin_object();
  write_fields(w, content);
  w.end_object();
}

void Write(json::Writer& w, const SiteInfo& info) {
  w.begin_object();
  write_fields(w, info.content);
  w.field("current_version", info.current_version)
      .field("latest_version", info.latest_version)
      .field("update_available", info.update_available)
      .end_object();
}

}  // namespace tovik::publiccontent
