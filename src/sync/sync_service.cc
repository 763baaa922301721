#include "sync/sync_service.h"

#include "city/sync/v2/sync.pb.h"

namespace veloria::sync {

namespace pb = ::city::sync::v2;

std::shared_ptr<rpc::Service> MakeSyncService(StepBarrier* barrier, UrlRegistry* urls) {
  auto service = std::make_shared<rpc::Service>(kSyncServiceName);
  service->Unary<pb::SetURLRequest, pb::SetURLResponse>(
      "SetURL", [urls](const pb::SetURLRequest& request, pb::SetURLResponse&, rpc::CallContext&) {
        urls->Set(request.name(), request.url());
        return rpc::Status::Ok();
      });
  service->Unary<pb::GetURLRequest, pb::GetURLResponse>(
      "GetURL",
      [urls](const pb::GetURLRequest& request, pb::GetURLResponse& response, rpc::CallContext&) {
        auto url = urls->Get(request.name());
        if (!url) return rpc::Error(rpc::Code::kNotFound, "the name is not found");
        response.set_url(std::move(*url));
        return rpc::Status::Ok();
      });
  service->Unary<pb::EnterStepSyncRequest, pb::EnterStepSyncResponse>(
      "EnterStepSync", [barrier](const pb::EnterStepSyncRequest& request,
                                 pb::EnterStepSyncResponse&, rpc::CallContext&) {
        return barrier->Enter(request.name());
      });
  service->Unary<pb::ExitStepSyncRequest, pb::ExitStepSyncResponse>(
      "ExitStepSync", [barrier](const pb::ExitStepSyncRequest& request,
                                pb::ExitStepSyncResponse& response, rpc::CallContext&) {
        bool verdict = false;
        rpc::Status status = barrier->Exit(request.name(), request.close(), &verdict);
        if (status.ok()) response.set_close(verdict);
        return status;
      });
  return service;
}

}  // namespace veloria::sync
