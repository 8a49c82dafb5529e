#ifndef TESTS_SUPPORT_TEST_PKI_H_
#define TESTS_SUPPORT_TEST_PKI_H_

// A certificate authority of the tests' own and the certificates the TLS
// tests need, good and bad, made afresh with the openssl command line.

#include <string>

#include "internal/core/error.h"

namespace testsupport {

// The files of one test PKI, each an absolute path. Keys are EC P-256 in
// PEM, unencrypted; certificates are PEM.
struct TestPki {
  std::string dir;
  // The test CA.
  std::string ca_cert, ca_key;
  // A second CA that signed nothing: trusting it alone refuses every
  // certificate below.
  std::string other_ca_cert;
  // Signed by the CA for serverAuth; SAN IP:127.0.0.1, DNS:localhost,
  // DNS:nats.test.
  std::string server_cert, server_key;
  // As the server certificate, but valid only in January 2020.
  std::string expired_cert, expired_key;
  // Signed by its own key; same names as the server certificate.
  std::string self_signed_cert, self_signed_key;
  // Signed by the CA; SAN DNS:elsewhere.test only.
  std::string wrong_name_cert, wrong_name_key;
  // Signed by the CA for clientAuth (mutual TLS); CN test-client.
  std::string client_cert, client_key;
};

// Makes a fresh PKI in `dir` (created when missing; the files are
// overwritten). Takes a few tens of milliseconds. Fails with kIo when `dir`
// cannot be made or written, and with kUnavailable, quoting openssl's
// output, when an openssl command fails.
core::Result<TestPki> MakeTestPki(const std::string& dir);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_TEST_PKI_H_
