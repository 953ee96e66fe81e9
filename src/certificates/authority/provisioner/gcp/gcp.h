// The project checks of the GCP kind: a list of allowed projects, and an
// organisation that the project must belong to, asked of the Cloud
// Resource Manager (v1 "getAncestry") with the environment's default
// credentials:
//
//   KLEV_ASSIGN_OR_RETURN(auto v, gcp::NewOrganizationValidator(projects, "123"));
//   KLEV_TRY(v->ValidateProject(ctx, "my-project"));
//
// Default credentials: the service-account key file named by
// GOOGLE_APPLICATION_CREDENTIALS (an RS256 JWT-bearer grant at its
// "token_uri"), else the metadata server's token of the instance's default
// service account. The access token is kept until a minute before it
// expires. Neither the private key nor a token is ever logged.
//
// Thread-safety: the validators and the projects service are safe from any
// thread once made; the token cache has a lock of its own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::gcp {

// Where the client goes; the providers' published values by default.
struct Settings {
  // The Resource Manager's base URL, ending in "/".
  std::string ResourceManagerURL = "https://cloudresourcemanager.googleapis.com/";
  // The metadata server (no trailing slash).
  std::string MetadataURL = "http://metadata.google.internal";
  // The scope of the access tokens asked for.
  std::string Scope = "https://www.googleapis.com/auth/cloud-platform";
};
Settings GetSettings();
void SetSettings(Settings s);

struct Ancestor {
  std::string Type;  // "resourceId"."type": "project", "folder", "organization"
  std::string ID;    // "resourceId"."id"
};

// An access token for the Resource Manager.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};
// The environment's default credentials; a key file that cannot be read
// or parsed fails here.
base::Result<std::shared_ptr<TokenSource>> DefaultTokenSource();

// The projects service of a Resource Manager v1 client.
class ProjectsService {
 public:
  ProjectsService(std::shared_ptr<TokenSource> tokens, httpware::TransportPtr transport,
                  std::string baseURL)
      : tokens_(std::move(tokens)), transport_(std::move(transport)), base_(std::move(baseURL)) {}
  // The project's ancestors, the project first and the root last.
  base::Result<std::vector<Ancestor>> GetAncestry(const base::Context& ctx,
                                                  const std::string& projectID) const;

 private:
  std::shared_ptr<TokenSource> tokens_;
  httpware::TransportPtr transport_;
  std::string base_;
};
// A client with default settings and credentials.
base::Result<std::shared_ptr<ProjectsService>> NewProjectsService();

class ProjectValidator {
 public:
  virtual ~ProjectValidator() = default;
  std::vector<std::string> ProjectIDs;
  // An empty list accepts every project; otherwise 401 "gcp.authorizeToken;
  // invalid gcp token - invalid project id".
  virtual base::Error ValidateProject(const base::Context& ctx, const std::string& projectID) const;
};

class OrganizationValidator final : public ProjectValidator {
 public:
  std::string OrganizationID;
  // Absent when OrganizationID is empty.
  std::shared_ptr<ProjectsService> projectsService;
  // The project list first; then the root ancestor must be the
  // organisation (401), the Resource Manager's failures and empty answers
  // are 500.
  base::Error ValidateProject(const base::Context& ctx, const std::string& projectID) const override;
};

base::Result<std::shared_ptr<OrganizationValidator>> NewOrganizationValidator(
    std::vector<std::string> projectIDs, std::string organizationID);

}  // namespace klev::gcp
