#pragma once

#include <memory>

#include <grpcpp/impl/server_builder_option.h>

namespace control {

// A server option that adds "grpc.reflection.v1.ServerReflection" to the
// server: the reflection protocol under the name current tools ask first,
// answered as the library's v1alpha service answers, over the process's
// generated descriptor pool and the names of the server's own services. The
// server owns the service.
std::unique_ptr<grpc::ServerBuilderOption> ReflectionV1Option();

}  // namespace control
