/*
 * Answers reflection requests from the descriptors compiled into the process, and attaches itself
 * to a gRPC server through a builder option. When the server is built, the option adds a plugin;
 * the plugin registers the service and, in a later step, gives it the list of service names. Calls
 * may run on several threads at once, and all they share is the generated pool, which allows
 * concurrent lookups, and one atomic pointer to that list.
 */
#include "control/reflection_v1.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace control {
namespace {

namespace pb = google::protobuf;
namespace v1 = grpc::reflection::v1;

class ReflectionService final : public v1::ServerReflection::Service {
 public:
  // The server's list of service names; it does not change once serving.
  void SetServices(const std::vector<std::string>* services) { services_.store(services); }

  // Serves one stream, with one response for each request, in order. A failed lookup travels
  // inside its response and the stream goes on, so a client can ask for an unknown symbol and then
  // continue on the same call.
  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* /*ctx*/,
      grpc::ServerReaderWriter<v1::ServerReflectionResponse, v1::ServerReflectionRequest>* stream) override {
    v1::ServerReflectionRequest req;
    // Read returns false when the client has finished sending or the call is broken; both end the
    // loop.
    while (stream->Read(&req)) {
      // A fresh message each turn, so nothing from the previous answer is left in it.
      v1::ServerReflectionResponse resp;
      grpc::Status st = answer(req, resp);
      if (!st.ok()) {
        resp.mutable_error_response()->set_error_code(st.error_code());
        resp.mutable_error_response()->set_error_message(st.error_message());
      }
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      // A failed write means that the stream is gone, so reading on would serve nobody.
      if (!stream->Write(resp)) break;
    }
    return grpc::Status::OK;
  }

 private:
  // Fills the one part of the response that fits the request, or returns an error. Each error is
  // returned before the response is touched, so the caller can put the error in its place.
  grpc::Status answer(const v1::ServerReflectionRequest& req, v1::ServerReflectionResponse& resp) const {
    const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case v1::ServerReflectionRequest::kFileByFilename: {
        const pb::FileDescriptor* file = pool->FindFileByName(req.file_by_filename());
        if (file == nullptr) return {grpc::StatusCode::NOT_FOUND, "File not found."};
        return withImports(file, resp);
      }
      case v1::ServerReflectionRequest::kFileContainingSymbol: {
        // Takes a full name without a leading dot: "siptranslator.Siptranslator" finds the file
        // that declares that service.
        const pb::FileDescriptor* file = pool->FindFileContainingSymbol(req.file_containing_symbol());
        if (file == nullptr) return {grpc::StatusCode::NOT_FOUND, "Symbol not found."};
        return withImports(file, resp);
      }
      case v1::ServerReflectionRequest::kFileContainingExtension: {
        const v1::ExtensionRequest& ext = req.file_containing_extension();
        const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
        if (type == nullptr) return {grpc::StatusCode::NOT_FOUND, "Type not found."};
        const pb::FieldDescriptor* field = pool->FindExtensionByNumber(type, ext.extension_number());
        if (field == nullptr) return {grpc::StatusCode::NOT_FOUND, "Extension not found."};
        // The file that declares the extension is sent, which need not be the one that declares
        // the extended type.
        return withImports(field->file(), resp);
      }
      case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (type == nullptr) return {grpc::StatusCode::NOT_FOUND, "Type not found."};
        // A known type without extensions is a success with an empty list; only an unknown type is
        // NOT_FOUND.
        std::vector<const pb::FieldDescriptor*> extensions;
        pool->FindAllExtensions(type, &extensions);
        v1::ExtensionNumberResponse* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(req.all_extension_numbers_of_type());
        for (const pb::FieldDescriptor* f : extensions) out->add_extension_number(f->number());
        return grpc::Status::OK;
      }
      case v1::ServerReflectionRequest::kListServices: {
        const std::vector<std::string>* services = services_.load();
        // Null until the plugin's Finish has run.
        if (services == nullptr) return {grpc::StatusCode::NOT_FOUND, "Services not found."};
        v1::ListServiceResponse* out = resp.mutable_list_services_response();
        for (const std::string& name : *services) out->add_service()->set_name(name);
        return grpc::Status::OK;
      }
      case v1::ServerReflectionRequest::MESSAGE_REQUEST_NOT_SET:
        break;
    }
    // Reached when no request field is set, which is also how a request kind unknown to this build
    // of the protocol looks after parsing.
    return {grpc::StatusCode::UNIMPLEMENTED, ""};
  }

  // The file and, depth first, every file it imports, each once.
  static grpc::Status withImports(const pb::FileDescriptor* file, v1::ServerReflectionResponse& resp) {
    // The set lives for one request, so every answer is complete in itself, even if an earlier one
    // on the same stream held the same files.
    std::unordered_set<std::string> seen;
    addFile(file, resp.mutable_file_descriptor_response(), seen);
    return grpc::Status::OK;
  }

  // Adds the file before its imports. If A imports B and C, and both import D, the order is A, B,
  // D, C: D is reached again through C and skipped.
  static void addFile(const pb::FileDescriptor* file, v1::FileDescriptorResponse* out,
                      std::unordered_set<std::string>& seen) {
    if (!seen.insert(file->name()).second) return;
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // The response carries each descriptor as serialized bytes, not as a nested message.
    out->add_file_descriptor_proto(proto.SerializeAsString());
    for (int i = 0; i < file->dependency_count(); ++i) addFile(file->dependency(i), out, seen);
  }

  // Borrowed from the server and read without a lock. The atomic covers only the pointer, so the
  // vector behind it must stay alive and unchanged while calls run.
  std::atomic<const std::vector<std::string>*> services_{nullptr};
};

// Registers the service once the server exists and hands it the service
// names once every service is registered.
class ReflectionPlugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "siptranslator_reflection_v1"; }
  // The server receives a shared pointer, so the service outlives this plugin. The plugin keeps
  // its own copy because Finish must reach the same object.
  void InitServer(grpc::ServerInitializer* si) override { si->RegisterService(service_); }
  void Finish(grpc::ServerInitializer* si) override { service_->SetServices(si->GetServiceList()); }
  void ChangeArguments(const std::string& /*name*/, void* /*value*/) override {}
  // ServerReflectionInfo is a synchronous handler; this tells the builder that threads for such
  // calls are needed, even if no other service has any.
  bool has_sync_methods() const override { return true; }

 private:
  std::shared_ptr<ReflectionService> service_ = std::make_shared<ReflectionService>();
};

// Acts only while the server is being built, so it must be given to the builder before
// BuildAndStart. Each plugin it adds has a service of its own.
class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments* /*args*/) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ReflectionPlugin>());
  }
};

}  // namespace

std::unique_ptr<grpc::ServerBuilderOption> ReflectionV1Option() { return std::make_unique<ReflectionOption>(); }

}  // namespace control
