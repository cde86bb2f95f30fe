#include "metrics/exposition.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace metrics {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One element of an Accept or Accept-Encoding list.
struct MediaRange {
  std::string type;  // lower case, e.g. "text/plain" or "gzip"
  std::string version;
  double q = 1;
};

std::vector<MediaRange> parseList(std::string_view header) {
  std::vector<MediaRange> out;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    MediaRange mr;
    mr.type = lower(trim(item.substr(0, semi)));
    if (mr.type.empty()) continue;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    while (!params.empty()) {
      size_t next = params.find(';');
      std::string_view p = params.substr(0, next);
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = lower(trim(p.substr(0, eq)));
      std::string_view value = trim(p.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "q") {
        char* end = nullptr;
        std::string v(value);
        double q = std::strtod(v.c_str(), &end);
        mr.q = (end == v.c_str() || std::isnan(q)) ? 0 : std::clamp(q, 0.0, 1.0);
      } else if (key == "version") {
        mr.version = std::string(value);
      }
    }
    out.push_back(std::move(mr));
  }
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return out;
}

std::string formatFloat(double v, bool open_metrics) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{}", v);
  if (open_metrics && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void appendEscaped(std::string& out, std::string_view s, bool escape_quote) {
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        out += escape_quote ? "\\\"" : "\"";
        break;
      default: out += c;
    }
  }
}

// {a="x",b="y"} with an optional extra label (le) at the end; nothing when empty.
void appendLabels(std::string& out, const std::vector<Label>& labels, std::string_view extra_name = {},
                  std::string_view extra_value = {}) {
  if (labels.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    appendEscaped(out, value, true);
    out += '"';
  };
  for (const auto& l : labels) one(l.name, l.value);
  if (!extra_name.empty()) one(extra_name, extra_value);
  out += '}';
}

std::string_view typeText(MetricType t, bool open_metrics) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: return open_metrics ? "unknown" : "untyped";
  }
  return "untyped";
}

void encodeFamily(std::string& out, const Family& f, bool om) {
  std::string_view name = f.name;
  if (om && f.type == MetricType::Counter && name.ends_with("_total")) name.remove_suffix(6);
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, f.help, om);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += typeText(f.type, om);
  out += '\n';
  for (const auto& s : f.samples) {
    if (f.type == MetricType::Histogram) {
      for (size_t i = 0; i < s.bucket_bounds.size() && i < s.bucket_counts.size(); ++i) {
        out += name;
        out += "_bucket";
        appendLabels(out, s.labels, "le", formatFloat(s.bucket_bounds[i], om));
        out += ' ';
        out += fmt::to_string(s.bucket_counts[i]);
        out += '\n';
      }
      out += name;
      out += "_bucket";
      appendLabels(out, s.labels, "le", "+Inf");
      out += ' ';
      out += fmt::to_string(s.count);
      out += '\n';
      out += name;
      out += "_sum";
      appendLabels(out, s.labels);
      out += ' ';
      out += formatFloat(s.sum, om);
      out += '\n';
      out += name;
      out += "_count";
      appendLabels(out, s.labels);
      out += ' ';
      out += fmt::to_string(s.count);
      out += '\n';
      continue;
    }
    out += name;
    if (om && f.type == MetricType::Counter) out += "_total";
    appendLabels(out, s.labels);
    out += ' ';
    out += formatFloat(s.value, om);
    out += '\n';
  }
}

}  // namespace

Format NegotiateFormat(std::string_view accept) {
  for (const auto& mr : parseList(accept)) {
    if (mr.q <= 0) continue;
    if (mr.type == "text/plain" && (mr.version.empty() || mr.version == "0.0.4")) return Format::Text;
    if (mr.type == "application/openmetrics-text") {
      if (mr.version.empty() || mr.version == "1.0.0") return Format::OpenMetrics100;
      if (mr.version == "0.0.1") return Format::OpenMetrics001;
    }
  }
  return Format::Text;
}

std::string ContentType(Format format) {
  switch (format) {
    case Format::Text: return "text/plain; version=0.0.4; charset=utf-8";
    case Format::OpenMetrics001: return "application/openmetrics-text; version=0.0.1; charset=utf-8";
    case Format::OpenMetrics100: return "application/openmetrics-text; version=1.0.0; charset=utf-8";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

std::string Encode(const std::vector<Family>& families, Format format) {
  bool om = format != Format::Text;
  std::string out;
  for (const auto& f : families) encodeFamily(out, f, om);
  if (om) out += "# EOF\n";
  return out;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (const auto& mr : parseList(accept_encoding)) {
    if (mr.type == "gzip") return mr.q > 0;
  }
  return false;
}

common::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return common::Fail("gzip: deflateInit2 failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return common::Failf("gzip: deflate failed ({})", rc);
  out.resize(produced);
  return out;
}

Exposition Expose(const Registry& registry, std::string_view accept, std::string_view accept_encoding) {
  Format format = NegotiateFormat(accept);
  Exposition e{ContentType(format), "", Encode(registry.Gather(), format)};
  if (AcceptsGzip(accept_encoding)) {
    if (auto z = Gzip(e.body)) {
      e.body = std::move(*z);
      e.content_encoding = "gzip";
    }
  }
  return e;
}

}  // namespace metrics
