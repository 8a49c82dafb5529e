#ifndef INTERNAL_INFRA_POSTGRES_LINKING_STORE_H_
#define INTERNAL_INFRA_POSTGRES_LINKING_STORE_H_

#include <span>
#include <stop_token>

#include "internal/adapter/flight_linker.h"
#include "internal/core/error.h"
#include "internal/domain/aviation.h"
#include "internal/infra/postgres/batch_store.h"
#include "internal/infra/postgres/flight_store.h"
#include "internal/infra/postgres/repository.h"

namespace postgres {

// Stores telegrams and links them in one transaction of the flight store:
// the telegrams' rows are written once the groups' locks are held, and
// commit with their flights. A telegram then costs one commit, not two.
//
// When that transaction fails for a reason of its own (not an outage, not
// a stop), the rows are stored alone and linked apart, so that a flight
// that cannot be written never keeps a telegram's row out. Borrows every
// store; all must outlive it. Safe for use from several threads.
class LinkingStore final : public adapter::LinkingStore {
 public:
  // `batches` may be null when no batch is stored.
  LinkingStore(Repository& repository, BatchStore* batches,
               FlightStore& flights);

  // Errors: Repository::InsertOne's.
  core::Result<Linked> InsertAndLink(std::stop_token stop,
                                     const domain::ParsedMessage& msg) override;

  // With the COPY method the batch is stored and linked in two
  // transactions. Any failure of the one transaction is returned as the
  // store's ("failed to store batch: %w"): nothing of the batch is stored,
  // and its telegrams go the single path. Errors: BatchStore::Store's.
  core::Result<LinkedBatch> StoreAndLink(
      std::stop_token stop,
      std::span<const domain::ParsedMessage> msgs) override;

 private:
  Repository& repository_;
  BatchStore* const batches_;
  FlightStore& flights_;
};

}  // namespace postgres

#endif  // INTERNAL_INFRA_POSTGRES_LINKING_STORE_H_
