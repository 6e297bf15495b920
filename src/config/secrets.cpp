#include <cstdlib>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/decode.hpp"
#include "config/internal.hpp"
#include "internal/util/format.hpp"

namespace corvane::config {
namespace {

using internal::F;
using internal::Field;
using internal::MakeRecord;
using internal::Record;

struct TypeOnly {
  std::string Type;
};

const Record& typeOnlyRecord() {
  static const Record r = MakeRecord<TypeOnly>({F("type", &TypeOnly::Type)});
  return r;
}

const Record& vaultAuthRecord() {
  static const Record r = MakeRecord<VaultAuthConfig>({
      F("type", &VaultAuthConfig::Type),
      F("mount", &VaultAuthConfig::Mount),
      F("role_id", &VaultAuthConfig::RoleID),
      F("secret_id_env", &VaultAuthConfig::SecretIDEnv),
      F("token_env", &VaultAuthConfig::TokenEnv),
      F("role", &VaultAuthConfig::Role),
      F("token_path", &VaultAuthConfig::TokenPath),
  });
  return r;
}

// An entry's table: "type" followed by the kind's own keys, all at the entry's level, writing
// into the kind's record of a SecretsManagerConfig.
template <auto Member>
Record entryRecord(const std::vector<Field>& kindFields) {
  std::vector<Field> fields = {F("type", &SecretsManagerConfig::Type)};
  // Leads from an entry to its kind's record. It dereferences the optional without a test, so the
  // member must be emplaced before anything is decoded with this table; unmarshalSecretsEntry does
  // that.
  auto project = [](void* p) -> void* { return &*(static_cast<SecretsManagerConfig*>(p)->*Member); };
  for (Field& f : internal::Flatten(kindFields, project)) {
    fields.push_back(std::move(f));
  }
  return MakeRecord<SecretsManagerConfig>(std::move(fields));
}

const Record& awsEntry() {
  static const Record r = entryRecord<&SecretsManagerConfig::AWSConfig>({
      F("region", &AWSConfig::Region),
      F("profile", &AWSConfig::Profile),
  });
  return r;
}

const Record& vaultEntry() {
  static const Record r = entryRecord<&SecretsManagerConfig::VaultConfig>({
      F("address", &VaultConfig::Address),
      F("namespace", &VaultConfig::Namespace),
      F("mount", &VaultConfig::Mount),
      F("kv_version", &VaultConfig::KVVersion),
      F("auth", &VaultConfig::Auth, &vaultAuthRecord()),
  });
  return r;
}

const Record& azureEntry() {
  static const Record r = entryRecord<&SecretsManagerConfig::AzureConfig>({
      F("vault_url", &AzureConfig::VaultURL),
      F("tenant_id", &AzureConfig::TenantID),
      F("client_id", &AzureConfig::ClientID),
      F("client_secret_env", &AzureConfig::ClientSecretEnv),
  });
  return r;
}

Result<void> validateVault(const std::string& alias, const VaultConfig& v) {
  const char* env = std::getenv("VAULT_ADDR");
  // The entry or the environment has to supply the address. The variable is read when validation
  // runs, and an empty one counts as not set.
  if (v.Address.empty() && (env == nullptr || *env == '\0')) {
    return Failf("secrets_managers.{}: address is required (or set VAULT_ADDR)", alias);
  }
  if (v.KVVersion < 0 || v.KVVersion > 2) {
    return Failf("secrets_managers.{}: kv_version must be 1 or 2", alias);
  }
  if (!v.Auth) return {};
  const VaultAuthConfig& a = *v.Auth;
  if (a.Type == "approle") {
    if (a.RoleID.empty() || a.SecretIDEnv.empty()) {
      return Failf("secrets_managers.{}: approle auth requires role_id and secret_id_env", alias);
    }
  } else if (a.Type == "kubernetes") {
    if (a.Role.empty()) return Failf("secrets_managers.{}: kubernetes auth requires role", alias);
  } else if (a.Type != "token") {
    return Failf("secrets_managers.{}: unsupported auth type {} (valid: approle, token, kubernetes)",
                 alias, util::Quote(a.Type));
  }
  return {};
}

Result<void> validateAzure(const std::string& alias, const AzureConfig& a) {
  if (a.VaultURL.empty()) return Failf("secrets_managers.{}: vault_url is required", alias);
  // A client_id alone does not ask for a service principal, so it passes by itself. Either of the
  // other two does, and then all three are needed: tenant_id with client_id but no
  // client_secret_env fails.
  const bool principal = !a.TenantID.empty() || !a.ClientSecretEnv.empty();
  if (principal && (a.TenantID.empty() || a.ClientID.empty() || a.ClientSecretEnv.empty())) {
    return Failf("secrets_managers.{}: a service principal needs tenant_id, client_id and client_secret_env",
                 alias);
  }
  return {};
}

// Every setting of an entry is a name, an address, a path or an identifier that ends up in a
// URL, a header, a file name or an environment lookup; none of them can work with a NUL.
Result<void> checkEntryTexts(const std::string& alias, const SecretsManagerConfig& e) {
  Result<void> r;
  if (e.AWSConfig) {
    const AWSConfig& a = *e.AWSConfig;
    r = checkNoNUL({{"region", a.Region}, {"profile", a.Profile}});
  } else if (e.VaultConfig) {
    const VaultConfig& v = *e.VaultConfig;
    r = checkNoNUL({{"address", v.Address}, {"namespace", v.Namespace}, {"mount", v.Mount}});
    if (r && v.Auth) {
      const VaultAuthConfig& a = *v.Auth;
      r = checkNoNUL({{"auth.mount", a.Mount},
                      {"auth.role_id", a.RoleID},
                      {"auth.secret_id_env", a.SecretIDEnv},
                      {"auth.token_env", a.TokenEnv},
                      {"auth.role", a.Role},
                      {"auth.token_path", a.TokenPath}});
    }
  } else if (e.AzureConfig) {
    const AzureConfig& a = *e.AzureConfig;
    r = checkNoNUL({{"vault_url", a.VaultURL},
                    {"tenant_id", a.TenantID},
                    {"client_id", a.ClientID},
                    {"client_secret_env", a.ClientSecretEnv}});
  }
  if (!r) return Failf("secrets_managers.{}: {}", alias, r.error().message());
  return {};
}

}  // namespace

Result<void> internal::unmarshalSecretsEntry(const Replay& replay, SecretsManagerConfig& out,
                                             const std::string& path) {
  TypeOnly t;
  // The entry's other keys are not in this record, so this pass has to let them through; the full
  // pass below passes true instead. If this one fails, out is left untouched.
  if (auto r = DecodeRecord(replay, &t, typeOnlyRecord(), false, path); !r) return r;
  // Clearing out drops a sub-config left from an earlier decode, which would otherwise stand
  // beside the new one and mislead validateSecretsManagers.
  out = SecretsManagerConfig{};
  out.Type = t.Type;
  const Record* rec = nullptr;
  if (t.Type == "aws_secrets_manager") {
    // Created before decoding, because the table's fields write through the optional. It also
    // marks the kind when the entry sets nothing but its type.
    out.AWSConfig.emplace();
    rec = &awsEntry();
  } else if (t.Type == "hashicorp_vault") {
    out.VaultConfig.emplace();
    rec = &vaultEntry();
  } else if (t.Type == "azure_key_vault") {
    out.AzureConfig.emplace();
    rec = &azureEntry();
  } else {
    return Failf("unknown secret manager type: {}", t.Type);
  }
  return DecodeRecord(replay, &out, *rec, true, path);
}

Result<void> SecretsManagerConfig::UnmarshalJSON(std::string_view data) {
  // Each call reads data from its start, which lets unmarshalSecretsEntry run it twice. ReadValue
  // yields the count of bytes it used, so the rest can be checked for anything but white space.
  auto replay = [data](internal::EventSink& sink) -> Result<void> {
    auto n = internal::ReadValue(data, sink);
    if (!n) return Fail(n.error());
    if (!internal::OnlyWhiteSpace(data.substr(*n))) return Failf("unexpected data after the entry");
    return {};
  };
  return internal::unmarshalSecretsEntry(replay, *this, "");
}

Result<void> validateSecretsManagers(
    const std::map<std::string, std::optional<SecretsManagerConfig>>& managers) {
  for (const auto& [alias, entry] : managers) {
    if (alias == "env") {
      return Failf(
          "secrets_managers: {} is reserved for environment variables (${{env:NAME}}); choose "
          "another alias",
          util::Quote("env"));
    }
    if (!entry) return Failf("secrets_managers.{} is empty", alias);
    if (auto r = checkEntryTexts(alias, *entry); !r) return r;
    if (entry->AzureConfig) {
      if (auto r = validateAzure(alias, *entry->AzureConfig); !r) return r;
    } else if (entry->VaultConfig) {
      if (auto r = validateVault(alias, *entry->VaultConfig); !r) return r;
    }
  }
  return {};
}

}  // namespace corvane::config
