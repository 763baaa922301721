/*
 * Turns the economy store into RPC methods: a working handler unpacks its request, makes one store
 * call and maps the result to a filled response or an error status. `MakeOrgService` runs the six
 * registering functions below on one service object, and `RegisterEconomy` hands the result to the
 * sidecar. The handlers share nothing but the store, so concurrent calls are ordered by its mutex
 * alone. That lock covers a single call: a client that sends a Get and then a Set can lose a
 * change made in between, which the Add and delta methods avoid by changing the value inside one
 * store operation.
 */
#include "economy/org_service.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "city/economy/v2/org_service.pb.h"

namespace veloria::economy {
namespace {

namespace pb = ::city::economy::v2;
using Store = std::shared_ptr<EconomyStore>;
using rpc::CallContext;
using rpc::Code;
using rpc::Status;

// "failed to <what>: <store message>" as `internal`.
Status Failed(std::string_view what, const std::string& error) {
  // The code is the same whatever went wrong in the store, so only the text tells a client the
  // reason, for example "failed to get inventory: organization 7 not found".
  return rpc::Error(Code::kInternal, fmt::format("failed to {}: {}", what, error));
}

// Passes the store's message on as it is.
Status Bare(const std::string& error) { return rpc::Error(Code::kUnknown, error); }

// Lends a protobuf list to the store as a span without copying it. The span points into `list`, so
// it must not be kept beyond the list's life; the handlers here build it inside the store call's
// argument list, while the request is still alive. An empty list gives a span of length 0.
template <typename T>
std::span<const T> View(const google::protobuf::RepeatedField<T>& list) {
  // `size()` of a repeated field is a signed int; the cast is needed because braces refuse a
  // narrowing conversion.
  return {list.data(), static_cast<std::size_t>(list.size())};
}

// GetX and SetX of one float list of an organisation. `out` gives the
// response's list, `in` the request's.
template <typename GetReq, typename GetResp, typename SetReq, typename SetResp, typename Out,
          typename In>
void AddListCalls(rpc::Service& service, const Store& store, std::string_view name,
                  std::string_view what, OrgList list, Out out, In in) {
  // The handlers run long after this function has returned, so they capture by value. `what` is
  // formatted into a string of their own instead of being kept as a view, and the copied `store`
  // pointer shares ownership, which keeps the store alive as long as the handler.
  service.Unary<GetReq, GetResp>(fmt::format("Get{}", name),
                                 [store, list, out, what = fmt::format("get {}", what)](
                                     const GetReq& req, GetResp& resp, CallContext&) {
                                   // `list` is the only thing that selects the field; whether the
                                   // organisation may carry it is left to the store, so the
                                   // handler needs no check per kind.
                                   auto values = store->GetList(req.org_id(), list);
                                   if (!values.ok()) return Failed(what, values.error());
                                   // `values` is a local result that nobody reads afterwards, so
                                   // its contents are swapped into the response rather than added
                                   // element by element.
                                   out(resp)->Swap(&*values);
                                   return Status::Ok();
                                 });
  service.Unary<SetReq, SetResp>(fmt::format("Set{}", name),
                                 [store, list, in, what = fmt::format("set {}", what)](
                                     const SetReq& req, SetResp&, CallContext&) {
                                   // The whole list is passed in one call, so another client sees
                                   // either the old series or the new one, not a mixture.
                                   auto set = store->SetList(req.org_id(), list, View(in(req)));
                                   return set.ok() ? Status::Ok() : Failed(what, set.error());
                                 });
}

// Derives everything for one list from two names: `Name` is pasted into the four message types and
// turned into the method name, and `field` forms the accessors. `NominalGDP` with `nominal_gdp`
// gives the methods `GetNominalGDP` and `SetNominalGDP`, using `mutable_nominal_gdp()` and
// `nominal_gdp()`. The caller must have variables called `service` and `store` in scope. The last
// lambda spells out its reference return type because a deduced one would copy the request's list.
#define VELORIA_LIST_CALLS(Name, field, what, list)                                     \
  AddListCalls<pb::Get##Name##Request, pb::Get##Name##Response, pb::Set##Name##Request, \
               pb::Set##Name##Response>(                                                \
      service, store, #Name, what, list,                                                \
      [](pb::Get##Name##Response& r) { return r.mutable_##field(); },                   \
      [](const pb::Set##Name##Request& r) -> const FloatList& { return r.field(); })

// Registers a method that answers with a fixed error and needs no store. The message is built
// once, at registration, and kept in the handler; for `GetEmployees` it reads
// "city.economy.v2.OrgService.GetEmployees is not implemented".
template <typename Req, typename Resp>
void AddUnimplemented(rpc::Service& service, const std::string& name) {
  service.Unary<Req, Resp>(name, [message = fmt::format("{}.{} is not implemented", kOrgServiceName,
                                                        name)](const Req&, Resp&, CallContext&) {
    return rpc::Error(Code::kUnimplemented, message);
  });
}

// The one `Name` supplies both message types and the method name, so they cannot drift apart. Like
// the list macro, it expects a variable `service` in scope.
#define VELORIA_UNIMPLEMENTED(Name) \
  AddUnimplemented<pb::Name##Request, pb::Name##Response>(service, #Name)

// Adds the calls on whole records. Those without a result to return leave the response object
// unused and report through the status alone.
void AddRecordCalls(rpc::Service& service, const Store& store) {
  service.Unary<pb::AddOrgRequest, pb::AddOrgResponse>(
      "AddOrg", [store](const pb::AddOrgRequest& req, pb::AddOrgResponse&, CallContext&) {
        // The request is const and `AddOrg` takes its record by value, so the store gets a copy of
        // its own and keeps no tie to the request.
        auto added = store->AddOrg(req.org());
        return added.ok() ? Status::Ok() : Failed("add org", added.error());
      });
  service.Unary<pb::RemoveOrgRequest, pb::RemoveOrgResponse>(
      "RemoveOrg", [store](const pb::RemoveOrgRequest& req, pb::RemoveOrgResponse&, CallContext&) {
        auto removed = store->RemoveOrg(req.org_id());
        return removed.ok() ? Status::Ok() : Failed("remove org", removed.error());
      });
  service.Unary<pb::GetOrgRequest, pb::GetOrgResponse>(
      "GetOrg", [store](const pb::GetOrgRequest& req, pb::GetOrgResponse& resp, CallContext&) {
        auto org = store->GetOrg(req.org_id());
        // Must come before the result is dereferenced, since a failed result holds an error and no
        // record. The getters below keep the same order.
        if (!org.ok()) return Failed("get org", org.error());
        *resp.mutable_org() = std::move(*org);
        return Status::Ok();
      });
  service.Unary<pb::UpdateOrgRequest, pb::UpdateOrgResponse>(
      "UpdateOrg", [store](const pb::UpdateOrgRequest& req, pb::UpdateOrgResponse&, CallContext&) {
        // This merges into the stored record: an empty list in the request means "leave as it is",
        // so it cannot be used to clear a stored list.
        auto updated = store->UpdateOrg(req.org());
        return updated.ok() ? Status::Ok() : Failed("update org", updated.error());
      });
  service.Unary<pb::AddAgentRequest, pb::AddAgentResponse>(
      "AddAgent", [store](const pb::AddAgentRequest& req, pb::AddAgentResponse&, CallContext&) {
        auto added = store->AddAgent(req.agent());
        return added.ok() ? Status::Ok() : Failed("add agent", added.error());
      });
  service.Unary<pb::RemoveAgentRequest, pb::RemoveAgentResponse>(
      "RemoveAgent",
      [store](const pb::RemoveAgentRequest& req, pb::RemoveAgentResponse&, CallContext&) {
        auto removed = store->RemoveAgent(req.agent_id());
        return removed.ok() ? Status::Ok() : Failed("remove agent", removed.error());
      });
}

void AddStatisticsCalls(rpc::Service& service, const Store& store) {
  // The quoted text goes into error messages only, as in "failed to set nominal GDP: ...", while
  // the first argument fixes the method name that clients call.
  VELORIA_LIST_CALLS(NominalGDP, nominal_gdp, "nominal GDP", OrgList::kNominalGdp);
  VELORIA_LIST_CALLS(RealGDP, real_gdp, "real GDP", OrgList::kRealGdp);
  VELORIA_LIST_CALLS(Unemployment, unemployment, "unemployment", OrgList::kUnemployment);
  VELORIA_LIST_CALLS(Wages, wages, "wages", OrgList::kWages);
  VELORIA_LIST_CALLS(Prices, prices, "prices", OrgList::kPrices);
}

void AddFirmAndBankCalls(rpc::Service& service, const Store& store) {
  service.Unary<pb::GetInventoryRequest, pb::GetInventoryResponse>(
      "GetInventory",
      [store](const pb::GetInventoryRequest& req, pb::GetInventoryResponse& resp, CallContext&) {
        auto inventory = store->GetInventory(req.org_id());
        if (!inventory.ok()) return Failed("get inventory", inventory.error());
        // An inventory that was never set is sent as 0, so a client cannot tell it from an empty
        // stock. Price, further down, is treated differently.
        resp.set_inventory(inventory->value_or(0));
        return Status::Ok();
      });
  service.Unary<pb::SetInventoryRequest, pb::SetInventoryResponse>(
      "SetInventory",
      [store](const pb::SetInventoryRequest& req, pb::SetInventoryResponse&, CallContext&) {
        auto set = store->SetInventory(req.org_id(), req.inventory());
        return set.ok() ? Status::Ok() : Failed("set inventory", set.error());
      });
  service.Unary<pb::AddInventoryRequest, pb::AddInventoryResponse>(
      "AddInventory",
      [store](const pb::AddInventoryRequest& req, pb::AddInventoryResponse& resp, CallContext&) {
        auto inventory = store->AddInventory(req.org_id(), req.delta_inventory());
        if (!inventory.ok()) return Failed("add inventory", inventory.error());
        // This is the value the add itself returned. Asking again with `GetInventory` could
        // already show another client's change, because the lock is released between calls.
        resp.set_inventory(*inventory);
        return Status::Ok();
      });
  service.Unary<pb::GetPriceRequest, pb::GetPriceResponse>(
      "GetPrice",
      [store](const pb::GetPriceRequest& req, pb::GetPriceResponse& resp, CallContext&) {
        // No fallback to 0 here: a firm without a price makes the call fail, with a text such as
        // "failed to get price: price is not set for firm 7".
        auto price = store->GetPrice(req.org_id());
        if (!price.ok()) return Failed("get price", price.error());
        resp.set_price(*price);
        return Status::Ok();
      });
  service.Unary<pb::SetPriceRequest, pb::SetPriceResponse>(
      "SetPrice", [store](const pb::SetPriceRequest& req, pb::SetPriceResponse&, CallContext&) {
        auto set = store->SetPrice(req.org_id(), req.price());
        return set.ok() ? Status::Ok() : Failed("set price", set.error());
      });
  service.Unary<pb::AddPriceRequest, pb::AddPriceResponse>(
      "AddPrice",
      [store](const pb::AddPriceRequest& req, pb::AddPriceResponse& resp, CallContext&) {
        auto price = store->AddPrice(req.org_id(), req.delta_price());
        if (!price.ok()) return Failed("add price", price.error());
        resp.set_price(*price);
        return Status::Ok();
      });
  service.Unary<pb::GetCurrencyRequest, pb::GetCurrencyResponse>(
      "GetCurrency",
      [store](const pb::GetCurrencyRequest& req, pb::GetCurrencyResponse& resp, CallContext&) {
        // Despite its name, `org_id` may also be an agent's id. Organisations are looked up first,
        // so if both have the id the organisation's money is meant. The same holds for the two
        // currency calls that follow.
        auto currency = store->GetCurrency(req.org_id());
        if (!currency.ok()) return Failed("get currency", currency.error());
        resp.set_currency(*currency);
        return Status::Ok();
      });
  service.Unary<pb::SetCurrencyRequest, pb::SetCurrencyResponse>(
      "SetCurrency",
      [store](const pb::SetCurrencyRequest& req, pb::SetCurrencyResponse&, CallContext&) {
        auto set = store->SetCurrency(req.org_id(), req.currency());
        return set.ok() ? Status::Ok() : Failed("set currency", set.error());
      });
  service.Unary<pb::AddCurrencyRequest, pb::AddCurrencyResponse>(
      "AddCurrency",
      [store](const pb::AddCurrencyRequest& req, pb::AddCurrencyResponse& resp, CallContext&) {
        auto currency = store->AddCurrency(req.org_id(), req.delta_currency());
        if (!currency.ok()) return Failed("add currency", currency.error());
        resp.set_currency(*currency);
        return Status::Ok();
      });
  service.Unary<pb::GetInterestRateRequest, pb::GetInterestRateResponse>(
      "GetInterestRate", [store](const pb::GetInterestRateRequest& req,
                                 pb::GetInterestRateResponse& resp, CallContext&) {
        auto rate = store->GetInterestRate(req.org_id());
        if (!rate.ok()) return Failed("get interest rate", rate.error());
        // As with inventory, a rate that is not set goes out as 0 and looks like a real zero rate.
        resp.set_interest_rate(rate->value_or(0.0f));
        return Status::Ok();
      });
  service.Unary<pb::SetInterestRateRequest, pb::SetInterestRateResponse>(
      "SetInterestRate",
      [store](const pb::SetInterestRateRequest& req, pb::SetInterestRateResponse&, CallContext&) {
        auto set = store->SetInterestRate(req.org_id(), req.interest_rate());
        return set.ok() ? Status::Ok() : Failed("set interest rate", set.error());
      });
  service.Unary<pb::AddInterestRateRequest, pb::AddInterestRateResponse>(
      "AddInterestRate", [store](const pb::AddInterestRateRequest& req,
                                 pb::AddInterestRateResponse& resp, CallContext&) {
        auto rate = store->AddInterestRate(req.org_id(), req.delta_interest_rate());
        if (!rate.ok()) return Failed("add interest rate", rate.error());
        resp.set_interest_rate(*rate);
        return Status::Ok();
      });
}

void AddCalculationAndFileCalls(rpc::Service& service, const Store& store) {
  VELORIA_LIST_CALLS(BracketCutoffs, bracket_cutoffs, "bracket cutoffs", OrgList::kBracketCutoffs);
  VELORIA_LIST_CALLS(BracketRates, bracket_rates, "bracket rates", OrgList::kBracketRates);
  service.Unary<pb::CalculateTaxesDueRequest, pb::CalculateTaxesDueResponse>(
      "CalculateTaxesDue", [store](const pb::CalculateTaxesDueRequest& req,
                                   pb::CalculateTaxesDueResponse& resp, CallContext&) {
        // Agents and incomes travel as two parallel lists, so their order carries meaning and must
        // be passed on unchanged.
        auto taxes = store->CalculateTaxesDue(req.government_id(), View(req.agent_ids()),
                                              View(req.incomes()), req.enable_redistribution());
        // The client gets no figures on failure, yet the store does not roll back, so an error is
        // no proof that nothing changed.
        if (!taxes.ok()) return Failed("calculate taxes", taxes.error());
        resp.set_taxes_due(taxes->total_tax);
        // Keeps the order of the request: entry i is the new income of `agent_ids(i)`. The client
        // has no other way to match them, as no ids are sent back.
        resp.mutable_updated_incomes()->Add(taxes->updated_incomes.begin(),
                                            taxes->updated_incomes.end());
        return Status::Ok();
      });
  service.Unary<pb::CalculateConsumptionRequest, pb::CalculateConsumptionResponse>(
      "CalculateConsumption", [store](const pb::CalculateConsumptionRequest& req,
                                      pb::CalculateConsumptionResponse& resp, CallContext&) {
        // Accumulation is the default when the caller does not say.
        bool accumulate = !req.has_consumption_accumulation() || req.consumption_accumulation();
        auto consumption = store->CalculateConsumption(View(req.firm_ids()), req.agent_id(),
                                                       View(req.demands()), accumulate);
        if (!consumption.ok()) return Bare(consumption.error());
        resp.set_actual_consumption(consumption->actual_consumption);
        // An agent who cannot pay is an ordinary outcome: the status is still ok and `success` is
        // false. Clients have to check both, since an ok status alone does not mean that goods
        // were bought.
        resp.set_success(consumption->success);
        return Status::Ok();
      });
  service.Unary<pb::CalculateInterestRequest, pb::CalculateInterestResponse>(
      "CalculateInterest", [store](const pb::CalculateInterestRequest& req,
                                   pb::CalculateInterestResponse& resp, CallContext&) {
        auto interest = store->CalculateInterest(req.bank_id(), View(req.agent_ids()));
        if (!interest.ok()) return Failed("calculate interest", interest.error());
        resp.set_total_interest(interest->total_interest);
        // Entry i belongs to `agent_ids(i)`, as with the updated incomes of the tax call.
        resp.mutable_updated_currencies()->Add(interest->updated_currencies.begin(),
                                               interest->updated_currencies.end());
        return Status::Ok();
      });
  service.Unary<pb::SaveEconomyEntitiesRequest, pb::SaveEconomyEntitiesResponse>(
      "SaveEconomyEntities", [store](const pb::SaveEconomyEntitiesRequest& req,
                                     pb::SaveEconomyEntitiesResponse&, CallContext&) {
        auto saved = store->SaveEntities(req.file_path());
        return saved.ok() ? Status::Ok() : Failed("save entities", saved.error());
      });
  service.Unary<pb::LoadEconomyEntitiesRequest, pb::LoadEconomyEntitiesResponse>(
      "LoadEconomyEntities", [store](const pb::LoadEconomyEntitiesRequest& req,
                                     pb::LoadEconomyEntitiesResponse&, CallContext&) {
        // After a failed load the previous records are still being served, so the client may
        // simply try another file.
        auto loaded = store->LoadEntities(req.file_path());
        return loaded.ok() ? Status::Ok() : Failed("load entities", loaded.error());
      });
}

void AddFreeListCalls(rpc::Service& service, const Store& store) {
  VELORIA_LIST_CALLS(ConsumptionCurrency, consumption_currency, "consumption currency",
                     OrgList::kConsumptionCurrency);
  VELORIA_LIST_CALLS(ConsumptionPropensity, consumption_propensity, "consumption propensity",
                     OrgList::kConsumptionPropensity);
  VELORIA_LIST_CALLS(IncomeCurrency, income_currency, "income currency", OrgList::kIncomeCurrency);
  VELORIA_LIST_CALLS(Depression, depression, "depression", OrgList::kDepression);
  VELORIA_LIST_CALLS(LocusControl, locus_control, "locus control", OrgList::kLocusControl);
  VELORIA_LIST_CALLS(WorkingHours, working_hours, "working hours", OrgList::kWorkingHours);
  service.Unary<pb::GetOrgEntityIdsRequest, pb::GetOrgEntityIdsResponse>(
      "GetOrgEntityIds", [store](const pb::GetOrgEntityIdsRequest& req,
                                 pb::GetOrgEntityIdsResponse& resp, CallContext&) {
        // Returns a plain vector, so this call has no error path: a type without organisations
        // gives an empty list and an ok status. The order is not fixed, so clients that need a
        // stable one must sort.
        std::vector<int32_t> ids = store->GetOrgEntityIds(req.type());
        resp.mutable_org_ids()->Add(ids.begin(), ids.end());
        return Status::Ok();
      });
  // These names are registered so that a call gets the explicit message built by
  // `AddUnimplemented`.
  VELORIA_UNIMPLEMENTED(GetEmployees);
  VELORIA_UNIMPLEMENTED(SetEmployees);
  VELORIA_UNIMPLEMENTED(AddEmployee);
  VELORIA_UNIMPLEMENTED(RemoveEmployee);
  VELORIA_UNIMPLEMENTED(GetCitizens);
  VELORIA_UNIMPLEMENTED(SetCitizens);
  VELORIA_UNIMPLEMENTED(AddCitizen);
  VELORIA_UNIMPLEMENTED(RemoveCitizen);
}

void AddAgentAndBatchCalls(rpc::Service& service, const Store& store) {
  service.Unary<pb::GetAgentRequest, pb::GetAgentResponse>(
      "GetAgent",
      [store](const pb::GetAgentRequest& req, pb::GetAgentResponse& resp, CallContext&) {
        auto agent = store->GetAgent(req.agent_id());
        if (!agent.ok()) return Failed("get agent", agent.error());
        *resp.mutable_agent() = std::move(*agent);
        return Status::Ok();
      });
  service.Unary<pb::UpdateAgentRequest, pb::UpdateAgentResponse>(
      "UpdateAgent",
      [store](const pb::UpdateAgentRequest& req, pb::UpdateAgentResponse&, CallContext&) {
        auto updated = store->UpdateAgent(req.agent());
        return updated.ok() ? Status::Ok() : Failed("update agent", updated.error());
      });
  service.Unary<pb::BatchGetRequest, pb::BatchGetResponse>(
      "BatchGet",
      [store](const pb::BatchGetRequest& req, pb::BatchGetResponse& resp, CallContext&) {
        // The store interprets `type`; any other text than "org" or "agent" is not filtered out
        // here. One missing id fails the whole call, since the batch stops at its first error.
        auto records = store->BatchGet(View(req.ids()), req.type());
        if (!records.ok()) return Failed("batch get", records.error());
        // At most one of the two lists has records, so both are swapped without asking which kind
        // was requested; the other swap exchanges empty lists.
        resp.mutable_orgs()->Swap(&records->orgs);
        resp.mutable_agents()->Swap(&records->agents);
        return Status::Ok();
      });
  service.Unary<pb::BatchUpdateRequest, pb::BatchUpdateResponse>(
      "BatchUpdate",
      [store](const pb::BatchUpdateRequest& req, pb::BatchUpdateResponse&, CallContext&) {
        // Unlike `UpdateOrg`, a record sent here replaces the stored one entirely, so a field left
        // out is lost. Clients should send complete records.
        auto updated = store->BatchUpdate(req.orgs(), req.agents());
        return updated.ok() ? Status::Ok() : Failed("batch update", updated.error());
      });
  service.Unary<pb::DeltaUpdateOrgRequest, pb::DeltaUpdateOrgResponse>(
      "DeltaUpdateOrg",
      [store](const pb::DeltaUpdateOrgRequest& req, pb::DeltaUpdateOrgResponse&, CallContext&) {
        auto updated = store->DeltaUpdateOrg(req);
        return updated.ok() ? Status::Ok() : Bare(updated.error());
      });
  service.Unary<pb::DeltaUpdateAgentRequest, pb::DeltaUpdateAgentResponse>(
      "DeltaUpdateAgent",
      [store](const pb::DeltaUpdateAgentRequest& req, pb::DeltaUpdateAgentResponse&, CallContext&) {
        auto updated = store->DeltaUpdateAgent(req);
        return updated.ok() ? Status::Ok() : Failed("delta update agent", updated.error());
      });
  service.Unary<pb::BatchDeltaUpdateRequest, pb::BatchDeltaUpdateResponse>(
      "BatchDeltaUpdate",
      [store](const pb::BatchDeltaUpdateRequest& req, pb::BatchDeltaUpdateResponse&, CallContext&) {
        // Entries applied before the first error stay applied. Sending the same batch again after
        // a failure would therefore add those deltas a second time.
        auto updated = store->BatchDeltaUpdate(req.orgs(), req.agents());
        return updated.ok() ? Status::Ok() : Failed("batch delta update", updated.error());
      });
  service.Unary<pb::CalculateRealGDPRequest, pb::CalculateRealGDPResponse>(
      "CalculateRealGDP", [store](const pb::CalculateRealGDPRequest& req,
                                  pb::CalculateRealGDPResponse& resp, CallContext&) {
        // The field is called `nbs_agent_id`, but the store takes it as the id of the NBS, which
        // is an organisation.
        auto real_gdp = store->CalculateRealGDP(req.nbs_agent_id());
        if (!real_gdp.ok()) return Bare(real_gdp.error());
        resp.set_real_gdp(*real_gdp);
        return Status::Ok();
      });
}

#undef VELORIA_LIST_CALLS
#undef VELORIA_UNIMPLEMENTED

}  // namespace

// Each handler copies `store`, so the service returned here keeps the store alive even if the
// caller drops its own pointer.
std::shared_ptr<rpc::Service> MakeOrgService(std::shared_ptr<EconomyStore> store) {
  auto service = std::make_shared<rpc::Service>(kOrgServiceName);
  // In the order of the service definition.
  AddRecordCalls(*service, store);
  AddStatisticsCalls(*service, store);
  AddFirmAndBankCalls(*service, store);
  AddCalculationAndFileCalls(*service, store);
  AddFreeListCalls(*service, store);
  AddAgentAndBatchCalls(*service, store);
  return service;
}

void RegisterEconomy(sync::Sidecar& sidecar, std::shared_ptr<EconomyStore> store) {
  // `no_lock` is right only while handlers touch nothing but the store. A handler that used state
  // tied to the simulation step would lack the protection of the step lock.
  sidecar.Register(MakeOrgService(std::move(store)), {.no_lock = true});
}

}  // namespace veloria::economy
