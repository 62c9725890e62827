#pragma once
// The 1fichier file host: recognising its links.

#include <array>
#include <string_view>

namespace qx::hosts {

// The domains under which the service answers: its main domain and its aliases.
inline constexpr std::array<std::string_view, 11> kOneFichierDomains = {
    "1fichier.com",    "alterupload.com", "cjoint.net",  "desfichiers.com", "dfichiers.com", "megadl.fr",
    "mesfichiers.org", "piecejointe.net", "pjointe.com", "tenvoi.com",      "dl4free.com"};

// True for a file link of the service: one of its domains (a leading "www." allowed) and a query
// that is a file id of 5 to 20 letters or digits, alone or followed by "&".
bool isOneFichier(std::string_view link);

}  // namespace qx::hosts
