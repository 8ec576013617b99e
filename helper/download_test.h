// node-speed --node NAME: the real download speed of one node. A private
// core session sends all traffic through that node, and /usr/bin/curl fetches
// a 1,000,000-byte sample through the session's proxy port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "helper/core_control.h"

namespace qorvane {

// Bytes of the sample the download test asks for and insists on.
inline constexpr uint64_t kDownloadSampleBytes = 1'000'000;

// curl's -w format: status code, bytes received, total seconds.
inline constexpr char kDownloadWriteOut[] = "%{http_code} %{size_download} %{time_total}";

struct DownloadOptions {
  std::string curl = kCurlProgram;      // the program that downloads the sample
  unsigned curl_deadline_seconds = 14;  // curl is killed after this (its own limit is 12 s)
};

// The arguments curl gets for the sample through the proxy port: no host is
// exempt from the proxy, no compression, the body discarded, the write-out
// on standard output.
std::vector<std::string> download_curl_arguments(uint16_t proxy_port, const std::string& url);

// The transfer time of a complete sample: status 200, exactly 1,000,000
// bytes and a time above 0 in the first three words of the write-out; none
// otherwise.
std::optional<double> parse_download_write_out(std::string_view output);

// {ok: true, megabytes_per_second, bytes: 1000000, seconds}; a value that is
// not finite is null.
JsonValue download_result(double seconds);

// The DownloadResult, or the message that ends the command.
Result<JsonValue, std::string> run_download_test(const std::string& home, const std::string& name,
                                                 const DownloadOptions& options = {});

}  // namespace qorvane
