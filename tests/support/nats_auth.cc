/*
 * Builds the texts, keys and files that a nats-server with secured logins needs, and starts a
 * server from them. The small helpers quote, encode and hash; the configuration functions only
 * join strings. For operator mode, fresh key pairs are made first, then each JWT is signed with
 * the seed of the key above it, and last the files are written and the configuration refers to
 * them. Errors travel back as results, and the first one ends the work. A configuration text
 * reaches a server by way of a file in a temporary directory.
 */
#include "tests/support/nats_auth.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/infra/nats/nkey.h"

namespace testsupport {
namespace {

using core::Code;
using core::Errorf;

// A quoted string of the configuration language.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Escapes the two characters that would end or alter the string: a"b becomes "a\"b".
    // Everything else passes unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Base64Url(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. A 64-byte signature needs 4 * 22 + 1 = 89; n is then 88, and dropping two '=' leaves
  // 86.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // JWTs use the URL-safe alphabet, which differs from plain base64 in these two characters.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  constexpr char kHex[] = "0123456789ABCDEF";
  // High half of the byte first: 0x4f gives "4F", and the 32 bytes of a SHA-256 digest give 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The seed signs; the public key derived from it names the holder as issuer or subject of a JWT.
struct Key {
  std::string seed;
  std::string pub;
};

// The type letter is passed on to nats::NewSeed; the callers here use 'O' for the operator, 'A'
// for accounts and 'U' for users.
core::Result<Key> NewKey(char type) {
  auto seed = nats::NewSeed(type);
  if (!seed) return tl::unexpected(seed.error());
  auto pub = nats::PublicKeyFromSeed(*seed);
  if (!pub) return tl::unexpected(pub.error());
  return Key{*seed, *pub};
}

// Limits of an account: none, JetStream included when `jetstream`.
nlohmann::json AccountClaim(bool jetstream) {
  nlohmann::json limits = {
      {"subs", -1},    {"data", -1},        {"payload", -1}, {"imports", -1},
      {"exports", -1}, {"wildcards", true}, {"conn", -1},    {"leaf", -1}};
  // -1 means unlimited, but a missing limit counts as zero, so an account without these entries
  // gets no JetStream storage.
  if (jetstream) {
    limits.update({{"mem_storage", -1},
                   {"disk_storage", -1},
                   {"streams", -1},
                   {"consumer", -1}});
  }
  return {
      {"limits", limits},
      {"default_permissions",
       {{"pub", nlohmann::json::object()}, {"sub", nlohmann::json::object()}}}};
}

}  // namespace

std::string NatsTlsConfig(const NatsTlsFiles& tls) {
  std::string out = "tls {\n  cert_file: " + Quote(tls.cert_file) +
                    "\n  key_file: " + Quote(tls.key_file) + "\n";
  // The line is left out when there is no CA, so the server isn't pointed at a file with an empty
  // name.
  if (!tls.ca_file.empty()) out += "  ca_file: " + Quote(tls.ca_file) + "\n";
  out += tls.verify ? "  verify: true\n" : "";
  // Generous: a loaded machine with many handshakes at once.
  out += "  timeout: 5\n}\n";
  return out;
}

std::string NatsTokenConfig(const std::string& token) {
  return "authorization {\n  token: " + Quote(token) + "\n}\n";
}

std::string NatsNkeyUsersConfig(const std::vector<std::string>& public_keys) {
  std::string out = "authorization {\n  users = [\n";
  // Each key becomes one entry on its own line; an empty list gives an empty users array.
  for (const std::string& k : public_keys) {
    out += "    { nkey: " + Quote(k) + " }\n";
  }
  return out + "  ]\n}\n";
}

core::Result<std::string> MakeNatsJwt(const std::string& signer_seed,
                                      const std::string& subject,
                                      const std::string& name,
                                      const std::string& type,
                                      const std::string& nats) {
  // The issuer is derived from the signing seed, so the two can't disagree, and a bad seed fails
  // before anything is built.
  auto issuer = nats::PublicKeyFromSeed(signer_seed);
  if (!issuer) return tl::unexpected(issuer.error());
  // With exceptions turned off, malformed text yields a discarded value. That is no object either,
  // so it ends in the same error as an array or a number.
  nlohmann::json claim = nlohmann::json::parse(nats, nullptr, false);
  if (!claim.is_object()) {
    return core::Error(Code::kInvalidArgument,
                       "the nats claim of a JWT is not a JSON object");
  }
  // These two replace entries of the same name in the caller's object.
  claim["type"] = type;
  claim["version"] = 2;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The issue time is part of the hashed content, so equal arguments give another id in another
  // second.
  nlohmann::json claims = {{"jti", ""},      {"iat", now.count()},
                           {"iss", *issuer}, {"sub", subject},
                           {"name", name},   {"nats", claim}};
  // The id names this content: a digest of the claims without it.
  claims["jti"] = Sha256Hex(claims.dump());
  // The signature covers these exact characters, the dot included, so the claims are dumped once
  // here and the same string is signed and returned.
  const std::string signed_part =
      Base64Url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." +
      Base64Url(claims.dump());
  auto sig = nats::SignWithSeed(signer_seed, signed_part);
  if (!sig) return tl::unexpected(sig.error());
  return signed_part + "." + Base64Url(*sig);
}

std::string NatsCredsText(const std::string& user_jwt,
                          const std::string& user_seed) {
  // The BEGIN lines open with five dashes, the END lines with six; the JWT and the seed each stand
  // alone on a line between their markers.
  return "-----BEGIN NATS USER JWT-----\n" + user_jwt +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n"
         "NKEYs are sensitive and should be treated as secrets.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         user_seed +
         "\n------END USER NKEY SEED------\n\n"
         "*************************************************************\n";
}

core::Status WriteSecretFile(const std::string& path,
                             const std::string& content) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Errorf(Code::kIo, "create {}: {}", path, std::strerror(errno));
  }
  // The mode of open() holds only for a new file.
  const bool ok =
      fchmod(fd, 0600) == 0 && write(fd, content.data(), content.size()) ==
                                   static_cast<ssize_t>(content.size());
  // Saved first because close() may change errno.
  const int err = errno;
  close(fd);
  if (!ok) return Errorf(Code::kIo, "write {}: {}", path, std::strerror(err));
  return core::Ok();
}

core::Result<NatsOperatorMode> MakeNatsOperatorMode(const std::string& dir) {
  NatsOperatorMode m;
  auto op = NewKey('O');
  auto sys = NewKey('A');
  auto acc = NewKey('A');
  auto user = NewKey('U');
  // All four keys are checked before any is dereferenced below.
  for (const auto* k : {&op, &sys, &acc, &user}) {
    if (!*k) return tl::unexpected(k->error().Wrap("operator mode"));
  }
  m.operator_seed = op->seed;
  m.operator_public = op->pub;
  m.system_account_seed = sys->seed;
  m.system_account_public = sys->pub;
  m.account_seed = acc->seed;
  m.account_public = acc->pub;
  m.user_seed = user->seed;
  m.user_public = user->pub;

  const nlohmann::json op_claim = {{"system_account", sys->pub}};
  const nlohmann::json user_claim = {{"pub", nlohmann::json::object()},
                                     {"sub", nlohmann::json::object()},
                                     {"subs", -1},
                                     {"data", -1},
                                     {"payload", -1}};
  // One row for each JWT to make: out points to the field of m that receives it, and the keys are
  // references to the locals above, so a row must not outlive this function.
  struct Jwt {
    std::string* out;
    const Key& signer;
    const Key& subject;
    const char* name;
    const char* type;
    std::string claim;
  };
  // The chain of trust: the operator signs itself and both accounts, and the account signs the
  // user. Only the test account gets JetStream limits.
  const Jwt jwts[] = {
      {&m.operator_jwt, *op, *op, "test-operator", "operator", op_claim.dump()},
      {&m.system_account_jwt, *op, *sys, "SYS", "account",
       AccountClaim(false).dump()},
      {&m.account_jwt, *op, *acc, "test-account", "account",
       AccountClaim(true).dump()},
      {&m.user_jwt, *acc, *user, "test-user", "user", user_claim.dump()},
  };
  for (const Jwt& j : jwts) {
    auto jwt =
        MakeNatsJwt(j.signer.seed, j.subject.pub, j.name, j.type, j.claim);
    if (!jwt) return tl::unexpected(jwt.error().Wrap("operator mode"));
    *j.out = *jwt;
  }

  const std::string op_file = dir + "/operator.jwt";
  m.creds_file = dir + "/user.creds";
  if (auto st = WriteSecretFile(op_file, m.operator_jwt); !st) {
    return tl::unexpected(st.error());
  }
  if (auto st =
          WriteSecretFile(m.creds_file, NatsCredsText(m.user_jwt, m.user_seed));
      !st) {
    return tl::unexpected(st.error());
  }
  // The memory resolver knows just the accounts preloaded here, each public key mapped to its JWT.
  // The user's JWT isn't among them, since the client presents it from the credentials file.
  m.config = "operator: " + Quote(op_file) + "\nsystem_account: " + sys->pub +
             "\nresolver: MEMORY\nresolver_preload: {\n  " + sys->pub + ": " +
             Quote(m.system_account_jwt) + "\n  " + acc->pub + ": " +
             Quote(m.account_jwt) + "\n}\n";
  return m;
}

core::Result<std::unique_ptr<NatsServer>> StartNatsWithConfig(
    const std::string& config, NatsServerOptions opts) {
  const std::string path = TempDir() + "/nats-server.conf";
  if (auto st = WriteSecretFile(path, config); !st) {
    return tl::unexpected(st.error());
  }
  // Replaces any config_file the caller had set in opts.
  opts.config_file = path;
  return NatsServer::Start(std::move(opts));
}

}  // namespace testsupport
