/*
 * Builds a directory of certificates and keys for TLS tests by running openssl commands.
 * MakeTestPki() lays down the configuration and an empty certificate database, runs a list of
 * steps through Openssl, and returns file paths once all of them have succeeded. The steps hand
 * nothing to each other in memory: they read and write files in the directory, so the CA pair must
 * exist before anything is signed with it. A failed command comes back as an error value and
 * leaves the files made so far.
 */
#include "tests/support/test_pki.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/spawn.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using core::Code;
using core::Errorf;

// One file for every command: req reads [req], ca reads [ca], and the
// certificate profiles are sections picked with -extensions. Paths in it
// are relative, since openssl runs in the PKI's directory.
constexpr const char* kConfig = R"(# Test PKI, made by the tests.
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused

[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = issued
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
rand_serial = yes
copy_extensions = none
[any_name]
commonName = supplied

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost, DNS:nats.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[self_signed_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost, DNS:nats.test

[wrong_name_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

class Openssl {
 public:
  explicit Openssl(std::string dir) : dir_(std::move(dir)) {}

  // Commands run inside the directory, which lets the arguments and pki.cnf use relative names,
  // while the log and OPENSSL_CONF get the full path. Each command appends to the same
  // openssl.log.
  core::Status Run(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    SpawnOptions opts;
    opts.cwd = dir_;
    // The machine's own configuration must not add extensions of its own.
    opts.env = {"OPENSSL_CONF=" + dir_ + "/pki.cnf"};
    return RunToEnd(args, dir_ + "/openssl.log", opts);
  }

  // A self-signed certificate NAME.pem with its key NAME.key.
  core::Status SelfSigned(const std::string& name, const std::string& cn,
                          const std::string& ext) const {
    // With -x509, req signs the certificate with its own new key, so no CA or database is
    // involved. `ext` decides whether the result can act as a CA: ca_ext says CA:TRUE,
    // self_signed_ext CA:FALSE.
    return Run({"req", "-x509", "-config", "pki.cnf", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                name + ".key", "-out", name + ".pem", "-subj", "/CN=" + cn,
                "-days", "30", "-extensions", ext});
  }

  // A key NAME.key and certificate NAME.pem signed by the test CA, valid
  // for `validity` ({"-days", N} or {"-startdate", S, "-enddate", E}).
  core::Status Signed(const std::string& name, const std::string& cn,
                      const std::string& ext,
                      const std::vector<std::string>& validity) const {
    if (auto st =
            Run({"req", "-new", "-config", "pki.cnf", "-newkey", "ec",
                 "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
        !st) {
      return st;
    }
    // The extensions come from the section `ext` names, since copy_extensions = none ignores any
    // in the request. -batch signs without asking for a confirmation, which a child reading
    // /dev/null could not give, and -notext keeps the readable dump out of the .pem.
    std::vector<std::string> args = {
        "ca",     "-batch",      "-config",     "pki.cnf", "-cert",
        "ca.pem", "-keyfile",    "ca.key",      "-in",     name + ".csr",
        "-out",   name + ".pem", "-extensions", ext,       "-notext"};
    args.insert(args.end(), validity.begin(), validity.end());
    return Run(args);
  }

 private:
  std::string dir_;
};

core::Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the check below.
  out.close();
  if (!out) return Errorf(Code::kIo, "write {}", path);
  return core::Ok();
}

}  // namespace

core::Result<TestPki> MakeTestPki(const std::string& dir) {
  std::error_code ec;
  const fs::path root = fs::absolute(dir, ec);
  if (ec) return Errorf(Code::kIo, "test PKI in {}: {}", dir, ec.message());
  // Makes the directory itself too. openssl ca puts its own copy of each certificate in issued and
  // does not create it.
  fs::create_directories(root / "issued", ec);
  if (ec)
    return Errorf(Code::kIo, "create {}: {}", root.string(), ec.message());
  const std::string d = root.string();
  if (auto st = WriteText(d + "/pki.cnf", kConfig); !st)
    return tl::unexpected(st.error());
  // openssl ca needs the database file to exist. Truncating it also drops the entries of an
  // earlier run in the same directory.
  if (auto st = WriteText(d + "/index.txt", ""); !st)
    return tl::unexpected(st.error());

  const Openssl openssl(d);
  const std::vector<std::string> days = {"-days", "30"};
  // In order: the CA signs the ones after it. The first failure ends it.
  const std::vector<std::function<core::Status()>> steps = {
      [&] { return openssl.SelfSigned("ca", "Telegram Test CA", "ca_ext"); },
      [&] {
        return openssl.SelfSigned("other_ca", "Telegram Other Test CA",
                                  "ca_ext");
      },
      [&] { return openssl.Signed("server", "nats.test", "server_ext", days); },
      [&] {
        // Explicit dates take the place of -days. Name, profile and CA are those of the server
        // certificate, which leaves the dates as the reason to refuse it.
        return openssl.Signed(
            "expired", "nats.test", "server_ext",
            {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
      },
      [&] {
        return openssl.SelfSigned("self_signed", "nats.test",
                                  "self_signed_ext");
      },
      [&] {
        return openssl.Signed("wrong_name", "elsewhere.test", "wrong_name_ext",
                              days);
      },
      [&] {
        return openssl.Signed("client", "test-client", "client_ext", days);
      },
  };
  for (const auto& step : steps) {
    if (auto st = step(); !st) {
      return tl::unexpected(st.error().Wrap("make test PKI in " + d));
    }
  }

  TestPki pki;
  pki.dir = d;
  const auto file = [&](const std::string& name) { return d + "/" + name; };
  pki.ca_cert = file("ca.pem");
  pki.ca_key = file("ca.key");
  // Its key, other_ca.key, stays in the directory but has no field here.
  pki.other_ca_cert = file("other_ca.pem");
  pki.server_cert = file("server.pem");
  pki.server_key = file("server.key");
  pki.expired_cert = file("expired.pem");
  pki.expired_key = file("expired.key");
  pki.self_signed_cert = file("self_signed.pem");
  pki.self_signed_key = file("self_signed.key");
  pki.wrong_name_cert = file("wrong_name.pem");
  pki.wrong_name_key = file("wrong_name.key");
  pki.client_cert = file("client.pem");
  pki.client_key = file("client.key");
  return pki;
}

}  // namespace testsupport
