#include "hosts/onefichier.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/url.hpp"

namespace qx::hosts {

namespace {

const RE2& linkQuery() {
  static const RE2 re("^[A-Za-z0-9]{5,20}(&.*)?$");
  return re;
}

}  // namespace

bool isOneFichier(std::string_view link) {
  auto u = parseURL(link);
  if (!u) return false;
  std::string_view host = u->host;
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (std::find(kOneFichierDomains.begin(), kOneFichierDomains.end(), host) == kOneFichierDomains.end()) return false;
  return RE2::FullMatch(u->query, linkQuery());
}

}  // namespace qx::hosts
