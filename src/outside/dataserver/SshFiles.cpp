#include "outside/dataserver/SshFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "outside/error/FXErrorUtil.h"
#include "outside/util/Endian.h"
#include "outside/util/UniqueFd.h"

namespace kxmp::dataserver {

namespace {

CZoError ReadSmall(const std::string& path, size_t maxBytes, std::string& out, unsigned& mode, const char* what) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot read the %s [%s]: %s", what, path.c_str(), std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, EINVAL, "The %s [%s] is not a regular file", what, path.c_str());
  }
  mode = st.st_mode & 07777;
  out.assign(std::min<size_t>(maxBytes, static_cast<size_t>(st.st_size)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return CZoError::Success();
}

// One SSH "string" (uint32 length, bytes) at `at`.
bool SshString(const std::string& blob, size_t& at, std::string& out) {
  if (at + 4 > blob.size()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + at);
  const size_t n = BigEndian32(p);
  if (n > blob.size() - at - 4) return false;
  out.assign(blob, at + 4, n);
  at += 4 + n;
  return true;
}

bool IsKeyType(const std::string& word) {
  return word.rfind("ssh-", 0) == 0 || word.rfind("ecdsa-sha2-", 0) == 0 || word.rfind("sk-", 0) == 0;
}

// The body between the PEM armour lines of `label`.
std::string PemBody(const std::string& text, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  const size_t b = text.find(begin);
  const size_t e = text.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  return text.substr(b + begin.size(), e - b - begin.size());
}

// Whether text matches pattern, where * stands for any run of characters and ? for one:
// the last * is moved on one character at a time, so no input takes more than
// pattern x text steps.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool Base64Decode(const std::string& in, std::string& out) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.clear();
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    const size_t at = kAlphabet.find(c);
    if (at == std::string::npos) return false;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return true;
}

CZoError InspectPrivateKey(const std::string& path, PrivateKeyInfo& out) {
  out = PrivateKeyInfo();
  std::string text;
  CZoError err = ReadSmall(path, 65536, text, out.mode, "identity file");
  if (err.IsError()) return err;
  std::istringstream words(text);
  std::string first;
  words >> first;
  if (IsKeyType(first)) {
    out.isPublicKey = true;
    return CZoError::Success();
  }
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) {
    out.isPrivateKey = true;
    std::string blob, cipher;
    if (Base64Decode(PemBody(text, "OPENSSH PRIVATE KEY"), blob) && blob.compare(0, 15, std::string("openssh-key-v1\0", 15)) == 0) {
      size_t at = 15;
      if (SshString(blob, at, cipher)) out.encrypted = cipher != "none";
    }
    return CZoError::Success();
  }
  for (const char* label : {"RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY"}) {
    if (text.find(std::string("-----BEGIN ") + label + "-----") == std::string::npos) continue;
    out.isPrivateKey = true;
    out.encrypted = std::strcmp(label, "ENCRYPTED PRIVATE KEY") == 0 || text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    return CZoError::Success();
  }
  return CZoError::Success();
}

CZoError CheckOwnerOnly(const std::string& path, unsigned mode, const char* what) {
  if ((mode & 077) == 0) return CZoError::Success();
  return FXErrorUtil::ErrorErrNo(FX_LOC, EACCES,
                                 "Permissions %04o of the %s [%s] are too open: others may read it; it must be "
                                 "readable by its owner only (chmod 600); refused",
                                 mode, what, path.c_str());
}

CZoError ReadPassphraseFile(const std::string& path, std::string& out) {
  std::string text;
  unsigned mode = 0;
  CZoError err = ReadSmall(path, 4096, text, mode, "passphrase file");
  if (!err.IsError()) err = CheckOwnerOnly(path, mode, "passphrase file");
  if (err.IsError()) return err;
  out = text.substr(0, text.find_first_of("\r\n"));
  return CZoError::Success();
}

CZoError ReadKnownHostsFile(const std::string& path, const std::string& address, int port, KnownHostsInfo& out) {
  out = KnownHostsInfo();
  std::string text;
  unsigned mode = 0;
  CZoError err = ReadSmall(path, 1 << 20, text, mode, "known-hosts file");
  if (err.IsError()) return err;
  const std::string name = KnownHostName(address, port);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream fields(line.substr(start));
    std::string marker, hosts, type, key;
    if (line[start] == '@') fields >> marker;
    fields >> hosts >> type >> key;
    if (hosts.empty() || !IsKeyType(type) || key.empty()) {
      out.malformed = true;
      continue;
    }
    if (marker == "@revoked") {
      out.revoked.push_back(key.substr(0, key.find_last_not_of('=') + 1));
      continue;
    }
    if (marker == "@cert-authority") {
      out.certAuthority = true;
      continue;
    }
    if (!marker.empty()) {
      out.malformed = true;
      continue;
    }
    out.lines.push_back(line.substr(start));
    // A hashed field is counted in: only the session, which can hash, tells whose it is.
    if (hosts.rfind("|1|", 0) == 0 || KnownHostFieldNames(hosts, name, nullptr)) out.listsHost = true;
  }
  return CZoError::Success();
}

std::string KnownHostName(const std::string& address, int port) {
  std::string name = port == 22 ? address : "[" + address + "]:" + std::to_string(port);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

bool KnownHostFieldNames(const std::string& field, const std::string& name, KnownHostHasher hasher) {
  if (field.rfind("|1|", 0) == 0) {
    const size_t bar = field.find('|', 3);
    std::string salt, hash;
    if (hasher == nullptr || bar == std::string::npos || !Base64Decode(field.substr(3, bar - 3), salt) ||
        !Base64Decode(field.substr(bar + 1), hash) || salt.empty()) {
      return false;
    }
    return hasher(salt, name) == hash;
  }
  bool named = false;
  std::istringstream patterns(field);
  for (std::string pattern; std::getline(patterns, pattern, ',');) {
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    for (char& c : pattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!WildcardMatch(pattern, name)) continue;
    if (negated) return false;
    named = true;
  }
  return named;
}

KnownHostVerdict MatchKnownHost(const KnownHostsInfo& info, const std::string& address, int port,
                                const std::string& keyType, const std::string& keyBase64, KnownHostHasher hasher) {
  const std::string name = KnownHostName(address, port);
  const std::string offered = keyBase64.substr(0, keyBase64.find_last_not_of('=') + 1);
  KnownHostVerdict verdict = KnownHostVerdict::kNotListed;
  for (const std::string& line : info.lines) {
    std::istringstream fields(line);
    std::string hosts, type, key;
    fields >> hosts >> type >> key;
    if (type != keyType || !KnownHostFieldNames(hosts, name, hasher)) continue;
    if (key.substr(0, key.find_last_not_of('=') + 1) == offered) return KnownHostVerdict::kListed;
    verdict = KnownHostVerdict::kChanged;
  }
  return verdict;
}

std::vector<std::string> KnownHostKeyTypes(const KnownHostsInfo& info, const std::string& address, int port,
                                           KnownHostHasher hasher) {
  const std::string name = KnownHostName(address, port);
  std::vector<std::string> types;
  for (const std::string& line : info.lines) {
    std::istringstream fields(line);
    std::string hosts, type;
    fields >> hosts >> type;
    if (!KnownHostFieldNames(hosts, name, hasher)) continue;
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  return types;
}

}  // namespace kxmp::dataserver
