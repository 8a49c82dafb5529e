#ifndef TESTS_SUPPORT_LOOPBACK_H_
#define TESTS_SUPPORT_LOOPBACK_H_

namespace testsupport {

// A client socket connected to 127.0.0.1:`port`, or -1; the caller closes
// it.
int ConnectLoopback(int port);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_LOOPBACK_H_
