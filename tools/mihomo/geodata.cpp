/*
 * Decodes protobuf geosite and geoip lists into maps keyed by code, reads country codes from an
 * MMDB database through libmaxminddb, and finds data files by name. Wire reads one field at a time
 * from a byte view. parse_geosite and parse_geoip walk the outer list and then each entry's
 * fields, and they pass nested domain or CIDR messages to parse_domain and parse_cidr. Any field
 * that fails to decode aborts the whole parse, while fields with an unrecognised number or wire
 * type are skipped. Entries whose codes match after upper-casing are merged into one slot.
 */
#include "geodata.h"

#include <dirent.h>
#include <maxminddb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include <cstring>

namespace standin {

namespace {

// A reader over protobuf wire data.
class Wire {
 public:
  // The view is not copied, so the underlying bytes must outlive the reader and every view that
  // field returns.
  explicit Wire(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }

  // Base-128 varint, low group first: the bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300. It fails
  // when the input ends mid-number or when no final byte appears within ten bytes, and pos_ stays
  // advanced in either case.
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      uint8_t byte = static_cast<uint8_t>(data_[pos_++]);
      out |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }

  // Next field: number, wire type and, for length-delimited fields, the bytes.
  bool field(uint32_t& number, int& wire, uint64_t& value, std::string_view& bytes) {
    uint64_t key;
    if (!varint(key)) return false;
    // The key is number << 3 | wire type, so key 0x12 is field 2 with wire type 2.
    number = static_cast<uint32_t>(key >> 3);
    wire = static_cast<int>(key & 7);
    // Field number 0 is invalid in protobuf, so it is treated as malformed input.
    if (number == 0) return false;
    switch (wire) {
      case 0: return varint(value);
      // Fixed 64-bit and 32-bit fields are only skipped and leave value unset. No caller reads
      // them.
      case 1:
        if (data_.size() - pos_ < 8) return false;
        pos_ += 8;
        return true;
      case 5:
        if (data_.size() - pos_ < 4) return false;
        pos_ += 4;
        return true;
      case 2: {
        uint64_t len;
        // The length is checked against the remaining bytes before substr, so a declared length
        // past the end fails instead of being clamped.
        if (!varint(len) || len > data_.size() - pos_) return false;
        bytes = data_.substr(pos_, len);
        pos_ += len;
        return true;
      }
      // Group wire types 3 and 4, and types 6 and 7, are rejected, which aborts the enclosing
      // parse.
      default: return false;
    }
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Field 1 is the type, field 2 the value, and field 3 a repeated attribute message whose field 1
// is its key. It fails on bad wire data or on a type outside 0..3. A missing type keeps the
// default Plain.
bool parse_domain(std::string_view data, SiteDomain& out) {
  Wire w(data);
  while (!w.done()) {
    uint32_t number; int wire; uint64_t value = 0; std::string_view bytes;
    if (!w.field(number, wire, value, bytes)) return false;
    if (number == 1 && wire == 0) out.type = static_cast<int>(value);
    else if (number == 2 && wire == 2) out.value = std::string(bytes);
    else if (number == 3 && wire == 2) {
      Wire a(bytes);
      while (!a.done()) {
        uint32_t n; int wt; uint64_t v = 0; std::string_view b;
        if (!a.field(n, wt, v, b)) return false;
        // Only the attribute key bytes are kept. Any other fields of the attribute message are
        // dropped.
        if (n == 1 && wt == 2) out.attributes.emplace_back(b);
      }
    }
  }
  return out.type >= 0 && out.type <= 3;
}

// Field 1 holds the raw address bytes and field 2 the prefix length. The byte count picks the
// family: 4 means IPv4, 16 means IPv6, and any other size fails. Example: 4 bytes with prefix 33
// fails, and a missing prefix gives 0.
bool parse_cidr(std::string_view data, IpPrefix& out) {
  Wire w(data);
  std::string_view ip;
  uint64_t prefix = 0;
  while (!w.done()) {
    uint32_t number; int wire; uint64_t value = 0; std::string_view bytes;
    if (!w.field(number, wire, value, bytes)) return false;
    if (number == 1 && wire == 2) ip = bytes;
    else if (number == 2 && wire == 0) prefix = value;
  }
  if (ip.size() == 4) {
    out.addr.v6 = false;
  } else if (ip.size() == 16) {
    out.addr.v6 = true;
  } else {
    return false;
  }
  std::memcpy(out.addr.bytes, ip.data(), ip.size());
  if (prefix > (out.addr.v6 ? 128u : 32u)) return false;
  out.bits = static_cast<int>(prefix);
  return true;
}

}  // namespace

// ASCII only: bytes outside a–z, including UTF-8 sequences, pass through unchanged.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// At the top level, field 1 holds a site. Inside a site, field 1 is its code and each field 2 is
// one domain message.
std::optional<GeoSiteData> parse_geosite(std::string_view bytes, std::string& error) {
  GeoSiteData out;
  Wire list(bytes);
  while (!list.done()) {
    uint32_t number; int wire; uint64_t value = 0; std::string_view entry;
    if (!list.field(number, wire, value, entry)) {
      error = "invalid geosite data: truncated or malformed";
      return std::nullopt;
    }
    // Other top-level fields are skipped, so unrelated data in the list does not fail the parse.
    if (number != 1 || wire != 2) continue;
    std::string code;
    std::vector<SiteDomain> domains;
    Wire site(entry);
    while (!site.done()) {
      uint32_t n; int wt; uint64_t v = 0; std::string_view b;
      if (!site.field(n, wt, v, b)) {
        error = "invalid geosite data: malformed entry";
        return std::nullopt;
      }
      if (n == 1 && wt == 2) {
        code = std::string(b);
      } else if (n == 2 && wt == 2) {
        SiteDomain d;
        if (!parse_domain(b, d)) {
          error = "invalid geosite data: malformed domain";
          return std::nullopt;
        }
        domains.push_back(std::move(d));
      }
    }
    // A site with no code field lands under the empty key. Sites "cn" and "CN" share one slot, and
    // their domains are appended in file order.
    auto& slot = out.codes[upper_ascii(code)];
    for (auto& d : domains) slot.push_back(std::move(d));
  }
  return out;
}

std::optional<GeoIpData> parse_geoip(std::string_view bytes, std::string& error) {
  GeoIpData out;
  Wire list(bytes);
  while (!list.done()) {
    uint32_t number; int wire; uint64_t value = 0; std::string_view entry;
    if (!list.field(number, wire, value, entry)) {
      error = "invalid geoip data: truncated or malformed";
      return std::nullopt;
    }
    if (number != 1 || wire != 2) continue;
    std::string code;
    GeoIpList cidrs;
    Wire geo(entry);
    while (!geo.done()) {
      uint32_t n; int wt; uint64_t v = 0; std::string_view b;
      if (!geo.field(n, wt, v, b)) {
        error = "invalid geoip data: malformed entry";
        return std::nullopt;
      }
      if (n == 1 && wt == 2) {
        code = std::string(b);
      } else if (n == 2 && wt == 2) {
        IpPrefix p;
        if (!parse_cidr(b, p)) {
          error = "invalid geoip data: malformed cidr";
          return std::nullopt;
        }
        cidrs.cidrs.push_back(p);
      } else if (n == 3 && wt == 0) {
        cidrs.reverse = v != 0;
      }
    }
    auto& slot = out.codes[upper_ascii(code)];
    // reverse sticks: once any merged entry sets it, the slot stays reversed.
    slot.reverse = slot.reverse || cidrs.reverse;
    for (auto& p : cidrs.cidrs) slot.cidrs.push_back(p);
  }
  return out;
}

std::shared_ptr<CountryDb> CountryDb::open(const std::string& path, std::string& error) {
  // A plain new is used because the constructor is private, which keeps std::make_shared from
  // reaching it.
  std::shared_ptr<CountryDb> db(new CountryDb());
  db->db_ = std::make_unique<MMDB_s>();
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db->db_.get());
  if (status != MMDB_SUCCESS) {
    // The handle is dropped before returning so that the destructor never closes a database that
    // failed to open.
    db->db_.reset();
    error = std::string("can't load mmdb: ") + MMDB_strerror(status);
    return nullptr;
  }
  return db;
}

CountryDb::~CountryDb() {
  if (db_) MMDB_close(db_.get());
}

// The raw address bytes are wrapped in a zeroed sockaddr of the matching family, because that is
// the form MMDB_lookup_sockaddr takes.
std::vector<std::string> CountryDb::lookup(const IpAddr& ip) const {
  std::vector<std::string> codes;
  sockaddr_storage storage = {};
  if (ip.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, ip.bytes, 16);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    std::memcpy(&sa->sin_addr, ip.bytes, 4);
  }
  int error = 0;
  MMDB_lookup_result_s result =
      MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<sockaddr*>(&storage), &error);
  // A lookup error and an address with no record both give an empty list.
  if (error != MMDB_SUCCESS || !result.found_entry) return codes;
  MMDB_entry_data_s data;
  // MaxMind layout: country.iso_code.
  if (MMDB_get_value(&result.entry, &data, "country", "iso_code", NULL) == MMDB_SUCCESS &&
      data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING) {
    codes.push_back(upper_ascii(std::string_view(data.utf8_string, data.data_size)));
    return codes;
  }
  // Databases that store the bare code, or a list of codes.
  const char* empty_path[] = {NULL};
  // An empty path reads the record itself, for databases that store the code directly rather than
  // under country.iso_code.
  if (MMDB_aget_value(&result.entry, &data, empty_path) != MMDB_SUCCESS || !data.has_data) return codes;
  if (data.type == MMDB_DATA_TYPE_UTF8_STRING) {
    codes.push_back(upper_ascii(std::string_view(data.utf8_string, data.data_size)));
  } else if (data.type == MMDB_DATA_TYPE_ARRAY) {
    // At most 64 array items are read, and any item that is not a string is skipped.
    for (uint32_t i = 0; i < data.data_size && i < 64; ++i) {
      std::string index = std::to_string(i);
      const char* item_path[] = {index.c_str(), NULL};
      MMDB_entry_data_s item;
      if (MMDB_aget_value(&result.entry, &item, item_path) == MMDB_SUCCESS && item.has_data &&
          item.type == MMDB_DATA_TYPE_UTF8_STRING) {
        codes.push_back(upper_ascii(std::string_view(item.utf8_string, item.data_size)));
      }
    }
  }
  return codes;
}

// The exact name is tried first with stat, which accepts any file type. Otherwise the directory is
// scanned and the first case-insensitive match in readdir order wins. The result is empty when the
// directory can't be opened or nothing matches.
std::string find_data_file(const std::string& home, const std::string& name) {
  std::string exact = home + "/" + name;
  struct stat st;
  if (::stat(exact.c_str(), &st) == 0) return exact;
  DIR* dir = ::opendir(home.c_str());
  if (dir == nullptr) return "";
  std::string found;
  std::string want = lower_ascii(name);
  while (struct dirent* e = ::readdir(dir)) {
    if (lower_ascii(e->d_name) == want) {
      found = home + "/" + e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace standin
