#include "update/page_urls.hpp"

#include "base/fatal.hpp"
#include "web/url_compare.hpp"

namespace qv {

const std::string& update_page_url() {
  static const std::string url = [] {
    auto parsed = serialize_url(kUpdatePageSchemeUrl);
    if (!parsed) fatal("고정 갱신 주소");
    return *parsed;
  }();
  return url;
}

bool is_update_page_url(std::string_view url) { return url == kUpdatePageSchemeUrl || url == kUpdatePageUrl; }

bool is_offline_page_url(std::string_view url) { return url == kOfflinePageUrl || url == kOfflinePageHttpUrl; }

bool same_url_without_fragment(std::string_view a, std::string_view b) {
  // The offline rule applies to the texts once their fragments are gone, so
  // either form of the offline page with a fragment still matches the other.
  auto sa = serialize_url_without_fragment(a);
  auto sb = serialize_url_without_fragment(b);
  if (!sa || !sb) return false;
  return *sa == *sb || (is_offline_page_url(*sa) && is_offline_page_url(*sb));
}

bool same_origin_or_offline(std::string_view first, std::string_view second) {
  if (is_offline_page_url(first)) return is_offline_page_url(second);
  auto oa = tuple_origin(first);
  auto ob = tuple_origin(second);
  return oa && ob && *oa == *ob;
}

}  // namespace qv
