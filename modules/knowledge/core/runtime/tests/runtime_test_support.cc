#include "runtime_test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "vexa/modules/knowledge/core/text/text_utils.h"

namespace vexa::modules::knowledge::testing {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("kr_runtime_test_" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code error;
    if (fs::create_directory(path_, error)) break;
  }
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Principal MakePrincipal(const std::string& tenant, const std::string& user,
                        std::vector<std::string> roles) {
  Principal principal;
  principal.tenant_id = tenant;
  principal.user_id = user;
  principal.roles = std::move(roles);
  return principal;
}

KnowledgeRuntimeConfig ConfigFor(const fs::path& data_dir) {
  KnowledgeRuntimeConfig config;
  config.data_dir = data_dir.string();
  config.audit_enabled = true;
  config.audit_upload_url.clear();
  return config;
}

RuntimeFixture::RuntimeFixture(KnowledgeRuntimeConfig config)
    : data_dir_(config.data_dir),
      runtime_(std::make_unique<KnowledgeRuntimeImpl>(config, KnowledgeRuntimeDependencies())) {
  const KnowledgeStatusOr<void> schema = runtime_->EnsureSchema();
  EXPECT_TRUE(schema.ok()) << schema.error.message;
  const std::string db = (data_dir_ / "edge.sqlite").string();
  EXPECT_TRUE(seed_.Open(db).ok());
  EXPECT_TRUE(seed_.EnsureSchema().ok());
}

std::vector<std::string> RuntimeFixture::AuditLines() const {
  std::vector<std::string> lines;
  std::ifstream in(data_dir_ / "audit.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

KnowledgeBase RuntimeFixture::CreateBase(const Principal& owner, const std::string& name,
                                         const std::string& visibility, const std::string& id) {
  CreateBaseRequest request;
  request.principal = owner;
  request.name = name;
  request.visibility = visibility;
  request.knowledge_base_id = id;
  KnowledgeStatusOr<KnowledgeBase> created = runtime_->CreateBase(request);
  EXPECT_TRUE(created.ok()) << created.error.message;
  return created.value;
}

DocumentRow RuntimeFixture::SeedDocument(const KnowledgeBase& base, const std::string& doc_id,
                                         const std::vector<std::string>& chunk_texts,
                                         const std::vector<std::string>& metadata,
                                         const std::string& uri) {
  const std::string source_id = "src_" + doc_id;
  EXPECT_TRUE(seed_.InsertSource(source_id, base.id, base.tenant_id, "seeded").ok());
  DocumentRow doc;
  doc.id = doc_id;
  doc.knowledge_base_id = base.id;
  doc.source_id = source_id;
  doc.tenant_id = base.tenant_id;
  doc.title = "Title of " + doc_id;
  doc.mime = "text/plain";
  doc.uri = uri;
  doc.byte_size = 42;
  doc.content_hash = Sha256Hex(doc_id);
  doc.status = "indexed";
  doc.created_at_ms = 1000;
  doc.updated_at_ms = 2000;
  doc.body = "body";
  EXPECT_TRUE(seed_.InsertDocument(doc).ok());
  for (size_t i = 0; i < chunk_texts.size(); ++i) {
    const std::string chunk_id = doc_id + "_chk" + std::to_string(i);
    const std::string meta = i < metadata.size() ? metadata[i] : "";
    EXPECT_TRUE(seed_
                    .InsertChunk(chunk_id, doc_id, base.id, base.tenant_id, static_cast<int>(i),
                                 chunk_texts[i], 1, meta)
                    .ok());
    KnowledgeObject object;
    object.id = doc_id + "_obj" + std::to_string(i);
    object.knowledge_base_id = base.id;
    object.source_id = source_id;
    object.tenant_id = base.tenant_id;
    object.type = "passage";
    object.title = doc.title;
    object.text = chunk_texts[i];
    object.document_id = doc_id;
    object.chunk_id = chunk_id;
    object.created_at_ms = 1000;
    EXPECT_TRUE(seed_.InsertObject(object).ok());
  }
  return doc;
}

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// A P-256 key and a self-signed certificate for 127.0.0.1, valid for a day.
struct SelfSignedCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  SelfSignedCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) return;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kLoopback), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSignedCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

}  // namespace

LoopbackPeer::LoopbackPeer(PeerReply reply, bool tls) : reply_(reply), tls_(tls) {
  if (tls_) {
    SelfSignedCert made;
    server_ = std::make_unique<httplib::SSLServer>(made.cert, made.key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      requests_.push_back(ReceivedRequest{req.method, req.path, req.target, req.body,
                                          req.get_header_value("Content-Type")});
      if (reply_ == PeerReply::kSilent) {
        released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
        return;
      }
    }
    switch (reply_) {
      case PeerReply::kCreated201:
        res.status = 201;
        break;
      case PeerReply::kError500:
        res.status = 500;
        break;
      case PeerReply::kJsonOkTrue:
        res.set_content("{\"ok\":true}", "application/json");
        break;
      case PeerReply::kJsonOkFalse:
        res.set_content("{\"ok\":false,\"message\":\"schema broken\"}", "application/json");
        break;
      case PeerReply::kSilent:
        break;
    }
  });
  port_ = server_->bind_to_any_port(kLoopback);
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the server runs; wait so teardown cannot hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackPeer::~LoopbackPeer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackPeer::Url(const std::string& path_and_query) const {
  return std::string(tls_ ? "https://" : "http://") + kLoopback + ":" + std::to_string(port_) +
         path_and_query;
}

std::vector<ReceivedRequest> LoopbackPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int ClosedLoopbackPort() {
  // A running server closes its socket when stopped; one that never ran
  // would keep listening.
  LoopbackPeer probe(PeerReply::kJsonOkTrue);
  return probe.port();
}

}  // namespace vexa::modules::knowledge::testing
