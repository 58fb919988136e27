/*
 * Turns the argument list into a CliOptions by looking names up in one table of options, which
 * also produces the usage text, so a row added there is both parsed and listed. ParseCommandLine
 * finds the row for each name and writes through the member pointer it holds; ChooseAction then
 * reduces the service switches to one action name. Nothing is printed here: help requests and
 * errors come back in CliParse for the caller to act on.
 */
#include "host/cli.h"

#include <fmt/format.h>

namespace livanto {
namespace {

// Each row sets exactly one of the two member pointers: flag when isSwitch is true, text when it
// is false. The parser dereferences the one isSwitch selects without a null check, so a new row
// must keep that pairing.
struct Spec {
  const char* name;
  bool isSwitch;
  const char* help;
  bool CliOptions::* flag;
  std::string CliOptions::* text;
};

const Spec kSpecs[] = {
    {"install", true, "Registra o Windows Service LivantoSync", &CliOptions::install, nullptr},
    {"uninstall", true, "Remove o Windows Service LivantoSync", &CliOptions::uninstall, nullptr},
    {"start", true, "Inicia o Windows Service LivantoSync", &CliOptions::start, nullptr},
    {"stop", true, "Para o Windows Service LivantoSync", &CliOptions::stop, nullptr},
    {"restart", true, "Reinicia o Windows Service LivantoSync", &CliOptions::restart, nullptr},
    {"mode", false, "Modo: desktop|server (default vem de SYNC_MODE ou 'desktop')", nullptr, &CliOptions::mode},
    {"port", false, "Porta HTTP (default vem de SYNC_PORT ou '5030')", nullptr, &CliOptions::port},
    {"export-encryption-key", true,
     "Imprime a SYNC_ENCRYPTION_KEY (base64) no stdout e sai. Use para fazer backup da chave que decifra as "
     "senhas de conexão com o ERP em data/encryption.key. NÃO compartilhe — perder a chave deixa as conexões "
     "cadastradas ilegíveis.",
     &CliOptions::exportEncryptionKey, nullptr},
    {"apply-update", true,
     "Modo interno do auto-updater: para o serviço LivantoSync, substitui o binário em --target pelo de "
     "--source e reinicia. NÃO chame à mão.",
     &CliOptions::applyUpdate, nullptr},
    {"target", false, "(--apply-update) caminho do exe a ser substituído", nullptr, &CliOptions::target},
    {"source", false, "(--apply-update) caminho do exe novo (já verificado)", nullptr, &CliOptions::source},
};

const Spec* find(std::string_view name) {
  for (const auto& s : kSpecs)
    if (name == s.name) return &s;
  return nullptr;
}

// Gives 1, 0, or -1 for a text that is neither; spellings match exactly, so "tRUE" gives -1.
int parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return 1;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return 0;
  return -1;
}

}  // namespace

CliParse ParseCommandLine(const std::vector<std::string>& args) {
  CliParse out;
  // The returned copy of out keeps the options parsed before the faulty one.
  auto bad = [&](std::string msg) {
    out.outcome = CliParse::Bad;
    out.error = std::move(msg);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    std::size_t dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(fmt::format("bad flag syntax: {}", a));
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "--source=a=b" gives the name source and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Spec* spec = find(name);
    if (!spec) {
      if (name == "h" || name == "help") {
        out.outcome = CliParse::Help;
        return out;
      }
      return bad(fmt::format("flag provided but not defined: -{}", name));
    }
    if (spec->isSwitch) {
      if (!hasValue) {
        // A bare switch does not consume the next argument: in "--install false" the word false
        // ends the options and install stays true.
        out.opts.*(spec->flag) = true;
        continue;
      }
      const int b = parseBool(value);
      if (b < 0)
        return bad(fmt::format("invalid boolean value {:?} for -{}: parse error", value, name));
      out.opts.*(spec->flag) = b == 1;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "--mode --port" sets mode to
      // "--port".
      value = args[++i];
    }
    out.opts.*(spec->text) = value;
  }
  return out;
}

std::string CommandLineUsage(std::string_view program) {
  std::string u = fmt::format("Usage of {}:\n", program);
  for (const auto& s : kSpecs) u += fmt::format("  -{}{}\n    \t{}\n", s.name, s.isSwitch ? "" : " string", s.help);
  return u;
}

std::string ChooseAction(const CliOptions& o) {
  if (o.install) return "install";
  if (o.uninstall) return "uninstall";
  if (o.start) return "start";
  if (o.stop) return "stop";
  if (o.restart) return "restart";
  return "";
}

}  // namespace livanto
