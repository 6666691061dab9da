/*
 * Dispatches a call on a binder of this process: the two query codes go to their own hooks, and
 * every other code goes to onTransaction.
 */
#include <ovix/binder.h>

namespace ovix {

status_t LocalBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
  // A caller that passes no reply still gets a parcel to write into, which is dropped on return.
  Parcel discarded;
  Parcel* out = reply ? reply : &discarded;
  if (code == kInterfaceQueryCode) return onInterfaceQuery(out);
  if (code == kDescriptionQueryCode) return onDescriptionQuery(out);
  return onTransaction(code, data, out, flags);
}

status_t LocalBinder::onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) {
  return kUnknownTransaction;
}

status_t LocalBinder::onDescriptionQuery(Parcel*) {
  return kUnknownTransaction;
}

status_t LocalBinder::onInterfaceQuery(Parcel* reply) {
  return reply->writeString16(interfaceName_);
}

}  // namespace ovix
