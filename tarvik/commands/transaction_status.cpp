#include "commands/transaction_status.h"

#include <cerrno>

namespace tarvik {
namespace {

// The values of the status table in docs/protocol.md, as it writes them: negated errno numbers.
constexpr status_t kDocumentedStatuses[] = {
    0,      -EIO,     -ENOMEM,   -EINVAL,  -EPROTOTYPE, -ENOENT, -EPERM,  -EEXIST,
    -EPIPE, -EBADMSG, -EMSGSIZE, -ENODATA, -EPROTO,     -EDQUOT, -EMFILE, -ENOSYS,
};

}  // namespace

const char* documentedStatusName(status_t status) {
  for (status_t documented : kDocumentedStatuses) {
    if (status == documented) return statusName(status);
  }
  return nullptr;
}

}  // namespace tarvik
