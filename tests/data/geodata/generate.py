#!/usr/bin/env python3
"""Writes the tiny rule-data fixtures the tests run the core against.

    generate.py [OUTPUT_DIR]      (default: the folder of this script)

Every run writes the same bytes: nothing depends on the clock or on dict
hashing. Layout below OUTPUT_DIR, each data file with a "NAME.sha256sum" file
("HEX  NAME\\n") beside it:

    good/        geoip.dat, geosite.dat, country.mmdb: every code the system writes
    truncated/   the good files cut short (not parseable)
    empty/       zero-byte files
    missing-cn/  geoip.dat and geosite.dat without the CN code

geosite.dat and geoip.dat use the v2ray protobuf messages
    GeoSiteList{repeated GeoSite entry=1}
    GeoSite{string country_code=1; repeated Domain domain=2}
    Domain{Type type=1 (Plain=0, Regex=1, Domain=2, Full=3); string value=2;
           repeated Attribute attribute=3}
    Attribute{string key=1; bool bool_value=2}
    GeoIPList{repeated GeoIP entry=1}
    GeoIP{string country_code=1; repeated CIDR cidr=2}
    CIDR{bytes ip=1; uint32 prefix=2}
country.mmdb is a MaxMind DB (format 2.0, IPv6 tree, 24-bit records) of type
"GeoLite2-Country" whose records carry country.iso_code.
"""

import hashlib
import ipaddress
import os
import sys

PLAIN, REGEX, DOMAIN, FULL = 0, 1, 2, 3

# Codes are upper case as in the published files; readers compare them
# case-insensitively.
GEOSITE = [
    ("CN", [
        (DOMAIN, "cn", []),
        (DOMAIN, "baidu.com", []),
        (DOMAIN, "qq.com", []),
        (FULL, "www.taobao.com", []),
        (PLAIN, "alibaba", []),
        (DOMAIN, "ad.baidu.com", ["ads"]),
    ]),
    ("PRIVATE", [
        (FULL, "localhost", []),
        (DOMAIN, "local", []),
        (DOMAIN, "lan", []),
        (DOMAIN, "home.arpa", []),
    ]),
    ("CATEGORY-ADS-ALL", [
        (DOMAIN, "doubleclick.net", []),
        (DOMAIN, "ads.example.net", []),
        (REGEX, r"^ad[0-9]+\.example\.org$", []),
    ]),
    ("GEOLOCATION-!CN", [
        (DOMAIN, "google.com", []),
        (DOMAIN, "github.com", []),
        (FULL, "www.example.org", []),
    ]),
]

PRIVATE_NETS = [
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7", "fe80::/10",
]
CN_NETS = ["1.0.1.0/24", "1.0.2.0/23", "36.96.0.0/11", "240e::/20"]
US_NETS = ["8.8.8.0/24", "2001:4860::/32"]

GEOIP = [
    ("CN", CN_NETS),
    ("PRIVATE", PRIVATE_NETS),
    ("US", US_NETS),
]

# country.mmdb holds countries only (no private ranges), like the real file.
MMDB_COUNTRIES = [
    ("CN", 1814991, "China", CN_NETS),
    ("US", 6252001, "United States", US_NETS),
]
MMDB_BUILD_EPOCH = 1700000000


# --- protobuf -------------------------------------------------------------

def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, data):
    return varint((number << 3) | 2) + varint(len(data)) + data


def geosite_bytes(sites):
    out = b""
    for code, domains in sites:
        site = field_bytes(1, code.encode())
        for kind, value, attributes in domains:
            domain = b""
            if kind:
                domain += field_varint(1, kind)
            domain += field_bytes(2, value.encode())
            for key in attributes:
                domain += field_bytes(3, field_bytes(1, key.encode()) + field_varint(2, 1))
            site += field_bytes(2, domain)
        out += field_bytes(1, site)
    return out


def geoip_bytes(entries):
    out = b""
    for code, nets in entries:
        entry = field_bytes(1, code.encode())
        for text in nets:
            net = ipaddress.ip_network(text)
            entry += field_bytes(2, field_bytes(1, net.network_address.packed) +
                                 field_varint(2, net.prefixlen))
        out += field_bytes(1, entry)
    return out


def proto_is_complete(data):
    """True when data is a well-formed sequence of protobuf fields."""
    pos = 0

    def read_varint():
        nonlocal pos
        shift = value = 0
        while True:
            if pos >= len(data) or shift > 63:
                raise ValueError
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    try:
        while pos < len(data):
            key = read_varint()
            wire = key & 7
            if wire == 0:
                read_varint()
            elif wire == 2:
                length = read_varint()
                if pos + length > len(data):
                    return False
                pos += length
            else:
                return False
        return True
    except ValueError:
        return False


def truncate_proto(data):
    """Cuts data where the field sequence is no longer complete."""
    cut = len(data) * 2 // 3
    while proto_is_complete(data[:cut]):
        cut -= 1
    return data[:cut]


# --- MaxMind DB -------------------------------------------------------------

def mmdb_control(type_number, size):
    if type_number <= 7:
        first, extended = type_number << 5, b""
    else:
        first, extended = 0, bytes([type_number - 7])
    if size < 29:
        first |= size
        extra = b""
    elif size < 29 + 256:
        first |= 29
        extra = bytes([size - 29])
    elif size < 285 + 65536:
        first |= 30
        extra = (size - 285).to_bytes(2, "big")
    else:
        first |= 31
        extra = (size - 65821).to_bytes(3, "big")
    return bytes([first]) + extended + extra


def mmdb_string(text):
    data = text.encode()
    return mmdb_control(2, len(data)) + data


def mmdb_uint(type_number, value):
    data = value.to_bytes((value.bit_length() + 7) // 8, "big") if value else b""
    return mmdb_control(type_number, len(data)) + data


def mmdb_map(pairs):
    out = mmdb_control(7, len(pairs))
    for key, encoded in pairs:
        out += mmdb_string(key) + encoded
    return out


def mmdb_array(items):
    return mmdb_control(11, len(items)) + b"".join(items)


def country_record(code, geoname_id, name):
    country = mmdb_map([
        ("geoname_id", mmdb_uint(6, geoname_id)),
        ("iso_code", mmdb_string(code)),
        ("names", mmdb_map([("en", mmdb_string(name))])),
    ])
    return mmdb_map([("country", country), ("registered_country", country)])


def mmdb_bytes():
    data = b""
    networks = []
    for code, geoname_id, name, nets in MMDB_COUNTRIES:
        offset = len(data)
        data += country_record(code, geoname_id, name)
        for text in nets:
            net = ipaddress.ip_network(text)
            if net.version == 4:
                # IPv4 lives at ::a.b.c.d/96+n in an IPv6 tree.
                value, length = int(net.network_address), 96 + net.prefixlen
            else:
                value, length = int(net.network_address), net.prefixlen
            networks.append((value, length, offset))

    # Binary trie: each node is [left, right]; a record is ("node", i),
    # ("data", offset) or None (no data).
    nodes = [[None, None]]
    for value, length, offset in networks:
        node = 0
        for depth in range(length):
            bit = (value >> (127 - depth)) & 1
            if depth == length - 1:
                if nodes[node][bit] is not None:
                    raise SystemExit("overlapping networks in the mmdb fixture")
                nodes[node][bit] = ("data", offset)
                break
            record = nodes[node][bit]
            if record is None:
                nodes.append([None, None])
                record = ("node", len(nodes) - 1)
                nodes[node][bit] = record
            elif record[0] != "node":
                raise SystemExit("overlapping networks in the mmdb fixture")
            node = record[1]

    node_count = len(nodes)

    def record_value(record):
        if record is None:
            return node_count
        if record[0] == "node":
            return record[1]
        return node_count + 16 + record[1]

    tree = b"".join(record_value(left).to_bytes(3, "big") + record_value(right).to_bytes(3, "big")
                    for left, right in nodes)
    metadata = mmdb_map([
        ("binary_format_major_version", mmdb_uint(5, 2)),
        ("binary_format_minor_version", mmdb_uint(5, 0)),
        ("build_epoch", mmdb_uint(9, MMDB_BUILD_EPOCH)),
        ("database_type", mmdb_string("GeoLite2-Country")),
        ("description", mmdb_map([("en", mmdb_string("Qorvane test country database"))])),
        ("ip_version", mmdb_uint(5, 6)),
        ("languages", mmdb_array([mmdb_string("en")])),
        ("node_count", mmdb_uint(6, node_count)),
        ("record_size", mmdb_uint(5, 24)),
    ])
    return tree + bytes(16) + data + b"\xab\xcd\xefMaxMind.com" + metadata


# --- output ---------------------------------------------------------------

def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)
    digest = hashlib.sha256(data).hexdigest()
    with open(os.path.join(folder, name + ".sha256sum"), "w", encoding="ascii", newline="\n") as out:
        out.write(f"{digest}  {name}\n")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    geoip = geoip_bytes(GEOIP)
    geosite = geosite_bytes(GEOSITE)
    mmdb = mmdb_bytes()

    good = os.path.join(root, "good")
    write(good, "geoip.dat", geoip)
    write(good, "geosite.dat", geosite)
    write(good, "country.mmdb", mmdb)

    truncated = os.path.join(root, "truncated")
    write(truncated, "geoip.dat", truncate_proto(geoip))
    write(truncated, "geosite.dat", truncate_proto(geosite))
    # The metadata sits at the end of the file, so half a file has none.
    write(truncated, "country.mmdb", mmdb[:len(mmdb) // 2])

    empty = os.path.join(root, "empty")
    for name in ("geoip.dat", "geosite.dat", "country.mmdb"):
        write(empty, name, b"")

    missing = os.path.join(root, "missing-cn")
    write(missing, "geoip.dat", geoip_bytes([e for e in GEOIP if e[0] != "CN"]))
    write(missing, "geosite.dat", geosite_bytes([e for e in GEOSITE if e[0] != "CN"]))


if __name__ == "__main__":
    main()
