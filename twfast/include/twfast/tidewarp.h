// Public interface of the Tidewarp proof-of-work engine: the one header its users include.
//
// A seed (the raw bytes of a job's seed) gives a Params record; a VM built from it
// hashes header after header on one thread. Params and datasets are shared read-only
// between VMs; a VM belongs to the thread that uses it.
//
//   auto vm = twfast::NewVM(twfast::DeriveParams(seedBytes));
//   if (!vm) ...                     // out of memory
//   twfast::Digest d = vm->Hash(header, height);
//   if (d == twfast::FailedDigest)   // the dataset could not be allocated; try later
//
// NewVM takes options (AES path, executor, code mapping) whose defaults are the best this
// machine runs; every choice gives the same digests.
#pragma once

#include "twfast/flight.h"   // Flight, FlightBegin, FlightRun: hashes in flight
#include "twfast/options.h"  // AesPath, Executor, JitMapping, VMOptions
#include "twfast/params.h"   // sizes, Digest, Params, DeriveParams
#include "twfast/share.h"    // HeaderLen, NonceOffset, SetNonce, MeetsTarget
#include "twfast/vm.h"       // VM, NewVM, HashBatch, FailedDigest
