/*
 * Checks how a picture is found by entity and GUID: first the naming helpers, then lookups in a
 * folder tree, then lookups over HTTP, and last the choice between these sources. Both kinds of
 * source build a path from database, entity segment and GUID, then try jpg, png and webp in that
 * order. The tests keep two failures apart: a picture that is absent, and a source that could not
 * give a usable one. Exact messages are compared because they show which check answered, and so
 * the order of the checks. Every lookup uses a newly built source over a temporary folder or a
 * local fake server.
 */
#include "upload/image_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/central_fake.h"
#include "support/scratch_dir.h"

namespace livanto::imagesource {
namespace {

namespace fs = std::filesystem;
using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using livanto::testing::ScratchDir;
using livanto::testing::writeFile;

const std::string kGuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// Portuguese and English names share one segment whatever their case. A name outside the table is
// only lowercased, as Fornecedor shows, and an empty one stays empty.
TEST(ImageSourceHelpers, EntitySegments) {
  const std::pair<std::string, std::string> cases[] = {
      {"cliente", "pessoa"}, {"CLIENT", "pessoa"},   {"Pessoa", "pessoa"}, {"company", "empresa"},
      {"EmPrEsA", "empresa"}, {"product", "produto"}, {"PRODUTO", "produto"}, {"Fornecedor", "fornecedor"},
      {"", ""},
  };
  for (const auto& [entity, segment] : cases) EXPECT_EQ(entitySegment(entity), segment) << entity;
}

// A GUID here is 1 to 128 hex digits or hyphens with no demand on its layout, so a lone hyphen
// passes and "abcg" fails on its last letter. The case with an embedded NUL needs the explicit
// length 5: a plain literal would end at the NUL and be accepted as "ab".
TEST(ImageSourceHelpers, Guids) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"-", true},
      {"--AbCdEf0123456789--", true},
      {"", false},
      {"ab_cd", false},
      {"ab cd", false},
      {"ab.cd", false},
      {"abcé", false},
      {"abcg", false},
      {std::string("ab\0cd", 5), false},
  };
  for (const auto& [guid, ok] : cases) EXPECT_EQ(isValidGuid(guid), ok) << guid;
}

// The extension is matched without regard to case, and anything but png and webp falls back to
// image/jpeg, gif included.
TEST(ImageSourceHelpers, ContentTypesAndPlainNames) {
  EXPECT_EQ(contentTypeFor("png"), "image/png");
  EXPECT_EQ(contentTypeFor(".PNG"), "image/png");
  EXPECT_EQ(contentTypeFor("webp"), "image/webp");
  EXPECT_EQ(contentTypeFor("jpg"), "image/jpeg");
  EXPECT_EQ(contentTypeFor("..png"), "image/jpeg");  // only one dot is dropped
  EXPECT_EQ(contentTypeFor("gif"), "image/jpeg");

  // A plain name is exactly one path component: not empty, not a dot step, and free of slashes,
  // backslashes and NULs. Three dots or a leading dot make an ordinary name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3),
                               std::string_view("/")})
    EXPECT_FALSE(isPlainName(bad)) << bad;
  for (std::string_view good : {"loja", "loja 1", "...", ".loja", "NORVIX_DB"}) EXPECT_TRUE(isPlainName(good)) << good;
}

// <root>/Arquivos/Imagens/<db>/...
struct PictureFolder {
  ScratchDir root;
  std::string db = "norvix";
  fs::path dbFolder() const { return root.path() / "Arquivos" / "Imagens" / db; }
  void put(const std::string& rel, const std::string& bytes) { writeFile(dbFolder() / rel, bytes); }
  // Builds a new source on each call, so a lookup sees the files as they are now and nothing is
  // carried over from an earlier one.
  FilesystemImageSource source() const { return FilesystemImageSource(root.str(), db); }
};

TEST(FilesystemImageSource, FindsThePictureUnderTheFirstExtensionInOrder) {
  PictureFolder f;
  f.put("produto/" + kGuid + ".png", "PNGDATA");
  auto img = f.source().Fetch("product", kGuid, {});
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->contentType, "image/png");
  EXPECT_EQ(img->bytes, "PNGDATA");

  // The png from above is still there, so getting the jpg now shows that the order of extensions
  // decides, not which file came first.
  f.put("produto/" + kGuid + ".jpg", "JPGDATA");
  img = f.source().Fetch("PRODUTO", kGuid, {});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->contentType, "image/jpeg");
  EXPECT_EQ(img->bytes, "JPGDATA");

  f.put("pessoa/" + kGuid + ".webp", "WEBP");
  img = f.source().Fetch("Cliente", kGuid, {});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->contentType, "image/webp");
  EXPECT_EQ(f.source().Name(), "fs");
}

// Each file differs from the wanted path in one place, the first in its extension and the second
// in its folder. The test needs a case-sensitive file system; on one that ignores case both files
// would match.
TEST(FilesystemImageSource, NamesMatchInExactCase) {
  PictureFolder f;
  f.put("produto/" + kGuid + ".PNG", "x");
  f.put("Produto/" + kGuid + ".png", "x");
  auto img = f.source().Fetch("produto", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(kErrImageNotFound));
  EXPECT_EQ(img.error().message, "image not found: tried " + (f.dbFolder() / "produto").string() + "/{" + kGuid +
                                     "}.{jpg,png,webp}");
}

TEST(FilesystemImageSource, MissingMeansEnoentOrEnotdirAndAnythingElseIsUnreadable) {
  PictureFolder f;
  // ENOTDIR: the entity "folder" is a file; the picture counts as absent.
  f.put("empresa", "not a folder");
  auto img = f.source().Fetch("empresa", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(kErrImageNotFound)) << img.error().message;

  // A folder where the jpg should be (EISDIR on read) and a link loop (ELOOP)
  // fail at once, before the next extension is tried.
  fs::create_directories(f.dbFolder() / "produto" / (kGuid + ".jpg"));
  // A readable png lies behind the unreadable jpg. Had the lookup gone on to the next extension,
  // it would have succeeded and hidden the broken file.
  f.put("produto/" + kGuid + ".png", "never reached");
  img = f.source().Fetch("produto", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(kErrSourceUnavailable));
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // rest of the message holds a path and the system's error text.
  EXPECT_EQ(img.error().message.rfind("image source unavailable: read ", 0), 0u) << img.error().message;

  fs::create_directories(f.dbFolder() / "pessoa");
  // The link's target is its own name, relative to its own folder, so resolving it never ends and
  // open fails with ELOOP.
  fs::create_symlink(kGuid + ".jpg", f.dbFolder() / "pessoa" / (kGuid + ".jpg"));
  img = f.source().Fetch("pessoa", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(kErrSourceUnavailable));
  EXPECT_NE(img.error().message.find("open "), std::string::npos) << img.error().message;
}

TEST(FilesystemImageSource, APictureIsNonEmptyAndAtMost20MiB) {
  PictureFolder f;
  // truncate sets the length without writing the bytes, so the 20 MiB files cost little. The
  // ASSERT inside leaves only the lambda: a failed truncate marks the test as failed, but the
  // lines after the call still run.
  auto sized = [&](const std::string& entity, off_t size) {
    f.put(entity + "/" + kGuid + ".jpg", "");
    ASSERT_EQ(::truncate((f.dbFolder() / entity / (kGuid + ".jpg")).c_str(), size), 0);
  };
  sized("produto", 0);
  auto img = f.source().Fetch("produto", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message, "image source unavailable: imagem vazia");
  EXPECT_TRUE(img.error().is(kErrSourceUnavailable));

  // One byte over the limit is refused, while the exact limit is accepted further down. Each size
  // uses its own entity folder, because the file name is the same in all of them.
  sized("pessoa", static_cast<off_t>(kMaxImageBytes) + 1);
  img = f.source().Fetch("pessoa", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message, "image source unavailable: imagem maior que 20 MiB");

  sized("empresa", static_cast<off_t>(kMaxImageBytes));
  img = f.source().Fetch("empresa", kGuid, {});
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->bytes.size(), kMaxImageBytes);
}

TEST(FilesystemImageSource, RefusesWhatLeavesTheDatabaseFolderButFollowsLinksInsideIt) {
  PictureFolder f;
  f.put("produto/" + kGuid + ".jpg", "ok");
  // A sibling whose name merely begins with the database's name.
  writeFile(f.root.path() / "Arquivos" / "Imagens" / "norvix2" / "x" / (kGuid + ".jpg"), "other database");
  // Real pictures lie at both outside places, so a lookup that got out would succeed instead of
  // merely finding nothing.
  writeFile(f.root.path() / "segredo" / (kGuid + ".jpg"), "outside");
  // From Arquivos/Imagens/norvix, the first entity leads to Arquivos/Imagens/norvix2/x, which a
  // bare string prefix test against the database folder would let through. The second climbs three
  // levels to the root and into segredo; the third enters produto first and so needs four.
  for (std::string entity : {"../norvix2/x", "../../../segredo", "produto/../../../../segredo"}) {
    auto img = f.source().Fetch(entity, kGuid, {});
    ASSERT_FALSE(img) << entity;
    EXPECT_EQ(img.error().message.rfind("path traversal detectado: ", 0), 0u) << img.error().message;
    // The refusal is neither of the two sentinel errors, so a caller can tell a bad path from an
    // absent picture and from a broken source.
    EXPECT_FALSE(img.error().is(kErrSourceUnavailable));
    EXPECT_FALSE(img.error().is(kErrImageNotFound));
  }
  // Steps that stay inside are fine.
  auto img = f.source().Fetch("x/../produto", kGuid, {});
  // The database folder has no x, so opening the raw path would fail with ENOENT. Success shows
  // that the dot steps are resolved in the text of the path before the file system sees it.
  ASSERT_TRUE(img) << img.error().message;

  // The ERP may keep an entity folder elsewhere through a link: the check is lexical.
  writeFile(f.root.path() / "elsewhere" / (kGuid + ".png"), "linked");
  // The link target lies outside the database folder, yet the path as written stays inside it.
  // Comparing resolved paths instead would break this lookup.
  fs::create_symlink(f.root.path() / "elsewhere", f.dbFolder() / "empresa");
  img = f.source().Fetch("company", kGuid, {});
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->bytes, "linked");
}

TEST(FilesystemImageSource, BadArgumentsAndConfigurationInTheirOrder) {
  PictureFolder f;
  f.put("produto/" + kGuid + ".jpg", "ok");
  // The expected messages quote the argument, with a NUL written as \x00 and the bytes of é left
  // as they are. In the NUL case the length 14 is 7 for "produto", 1 for the NUL and 6 for the
  // rest; without it the entity would be a plain, valid "produto".
  struct Case {
    std::string root, db, entity, guid, message;
  } cases[] = {
      {f.root.str(), "norvix", "produto", "ab_cd", "guid inválido: \"ab_cd\""},
      {f.root.str(), "norvix", "produto", "abcé", "guid inválido: \"abcé\""},
      {f.root.str(), "norvix", "produto", std::string(129, 'f'), "guid inválido: \"" + std::string(129, 'f') + "\""},
      {f.root.str(), "norvix", "", kGuid, "entity inválida: \"\""},
      {f.root.str(), "norvix", std::string("produto\0/../..", 14), kGuid, "entity inválida: \"produto\\x00/../..\""},
      // Not configured comes before the guid test.
      {"", "norvix", "produto", "not a guid", "image source unavailable"},
      {f.root.str(), "", "produto", "not a guid", "image source unavailable"},
  };
  for (const auto& c : cases) {
    auto img = FilesystemImageSource(c.root, c.db).Fetch(c.entity, c.guid, {});
    ASSERT_FALSE(img) << c.message;
    EXPECT_EQ(img.error().message, c.message);
  }
}

TEST(FilesystemImageSource, TheDatabaseNameEntersThePathOnlyAsOnePlainName) {
  ScratchDir root;
  // These two pictures lie exactly where the database names "." and "a/b" would lead if they were
  // joined to the path unchecked.
  writeFile(root.path() / "Arquivos" / "Imagens" / "produto" / (kGuid + ".jpg"), "one level up");
  writeFile(root.path() / "Arquivos" / "Imagens" / "a" / "b" / "produto" / (kGuid + ".jpg"), "nested");
  for (const std::string& db : std::vector<std::string>{".", "..", "a/b", "a\\b", std::string("a\0b", 3), "/"}) {
    FilesystemImageSource src(root.str(), db);
    EXPECT_FALSE(src.IsAvailable()) << db;
    auto img = src.Fetch("produto", kGuid, {});
    ASSERT_FALSE(img) << db;
    EXPECT_EQ(img.error().message, "image source unavailable");
  }
  // A source is available only when its database folder exists and is a folder: a missing name and
  // a plain file both fail. The folder "a" is there as the parent of the nested picture above.
  EXPECT_FALSE(FilesystemImageSource(root.str(), "missing").IsAvailable());
  writeFile(root.path() / "Arquivos" / "Imagens" / "afile", "x");
  EXPECT_FALSE(FilesystemImageSource(root.str(), "afile").IsAvailable());
  EXPECT_TRUE(FilesystemImageSource(root.str(), "a").IsAvailable());
}

// A picture server on loopback.
struct PictureServer {
  CentralFake fake;
  // Takes the folder segment, not the entity, so a test that fetches "cliente" has to script
  // "pessoa".
  std::string path(const std::string& db, const std::string& seg, const std::string& ext) const {
    return "/imagens/" + db + "/" + seg + "/" + kGuid + "." + ext;
  }
  HTTPImageSource source(const std::string& db = "norvix") const { return HTTPImageSource(fake.baseURL(), db); }
};

TEST(HTTPImageSource, TriesExtensionsInOrderAndStopsAtTheFirstAnswer) {
  PictureServer s;
  // A 404 moves the lookup on to the next extension. Here jpg gives 404 and png gives 200, so
  // there are two requests and webp is never asked for.
  s.fake.enqueue("GET", s.path("norvix", "produto", "jpg"), FakeReply::text(404, "no"));
  s.fake.enqueue("GET", s.path("norvix", "produto", "png"), FakeReply::text(200, "PNG", "image/png"));
  auto img = s.source().Fetch("produto", kGuid, {});
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->bytes, "PNG");
  EXPECT_EQ(img->contentType, "image/png");
  EXPECT_EQ(s.fake.requests().size(), 2u);
  EXPECT_EQ(s.source().Name(), "http");

  // Clearing the record lets the request count below start from zero.
  s.fake.clearRequests();
  // Unlike a 404, a 500 ends the lookup: one request, with png and webp left untried.
  s.fake.enqueue("GET", s.path("norvix", "pessoa", "jpg"), FakeReply::text(500, "boom"));
  img = s.source().Fetch("cliente", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message, "image source unavailable: HTTP 500");
  EXPECT_TRUE(img.error().is(kErrSourceUnavailable));
  EXPECT_EQ(s.fake.requests().size(), 1u);

  s.fake.clearRequests();
  img = s.source().Fetch("empresa", kGuid, {});  // unscripted: 404 for all three
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(kErrImageNotFound));
  EXPECT_EQ(img.error().message, "image not found: tried " + s.fake.baseURL() + "/imagens/norvix/empresa/{" + kGuid +
                                     "}.{jpg,png,webp}");
  EXPECT_EQ(s.fake.requests().size(), 3u);
}

TEST(HTTPImageSource, OnlyA200WithAPictureTypeAndABodyIsAPicture) {
  PictureServer s;
  // A 200 whose type begins with text/ is refused whatever its case, and is reported by its
  // status; that is why "HTTP 200" can appear as an error. The last case is one byte over the size
  // limit.
  struct Case {
    FakeReply reply;
    std::string message;
  } cases[] = {
      {FakeReply::text(204, "", "image/png"), "image source unavailable: HTTP 204"},
      {FakeReply::text(200, "", "image/png"), "image source unavailable: imagem vazia"},
      {FakeReply::text(200, "<html>login</html>", "text/html; charset=utf-8"), "image source unavailable: HTTP 200"},
      {FakeReply::text(200, "x", "Text/Plain"), "image source unavailable: HTTP 200"},
      {FakeReply::text(200, std::string(kMaxImageBytes + 1, 'x'), "image/jpeg"),
       "image source unavailable: imagem maior que 20 MiB"},
  };
  for (auto& c : cases) {
    s.fake.clearRequests();
    s.fake.enqueue("GET", s.path("norvix", "produto", "jpg"), c.reply);
    auto img = s.source().Fetch("produto", kGuid, {});
    ASSERT_FALSE(img) << c.message;
    EXPECT_EQ(img.error().message, c.message);
    EXPECT_TRUE(img.error().is(kErrSourceUnavailable));
    // One request means that an unusable answer for the jpg ends the lookup and does not count as
    // a missing file.
    EXPECT_EQ(s.fake.requests().size(), 1u) << c.message;
  }
}

TEST(HTTPImageSource, KeepsTheAnswersTypeFollowsRedirectsAndEscapesSegments) {
  PictureServer s;
  // The request was for a .jpg, but the type the server states wins over the one the extension
  // suggests.
  s.fake.enqueue("GET", s.path("norvix", "produto", "jpg"), FakeReply::text(200, "GIF", "image/gif"));
  auto img = s.source().Fetch("produto", kGuid, {});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->contentType, "image/gif");

  // With no type in the answer, the extension that was asked for decides, here jpg.
  s.fake.enqueue("GET", s.path("norvix", "produto", "jpg"), FakeReply::text(200, "RAW", ""));
  img = s.source().Fetch("produto", kGuid, {});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->contentType, "image/jpeg");

  // Picture downloads follow redirects, and both bytes and type come from the final answer.
  s.fake.enqueue("GET", s.path("norvix", "produto", "jpg"), FakeReply::redirect(302, "/cdn/picture"));
  s.fake.enqueue("GET", "/cdn/picture", FakeReply::text(200, "MOVED", "image/webp"));
  img = s.source().Fetch("produto", kGuid, {});
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->bytes, "MOVED");

  s.fake.clearRequests();
  (void)s.source("loja 1").Fetch("a/b", kGuid, {});
  auto reqs = s.fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The slash in the entity becomes %2F and the space in the database %20, so each stays one path
  // segment. All three extensions were tried because unscripted paths answer 404.
  EXPECT_EQ(reqs[0].target, "/imagens/loja%201/a%2Fb/" + kGuid + ".jpg");
}

TEST(HTTPImageSource, RefusesDotSegmentsUnplainDatabasesAndReportsTransportFailures) {
  PictureServer s;
  auto img = s.source().Fetch("..", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message.rfind("path traversal detectado: ", 0), 0u) << img.error().message;
  // The GUID is bad as well, so this message shows that the database name is checked before it.
  for (std::string db : {"", ".", ".."}) {
    img = s.source(db).Fetch("produto", "not a guid", {});
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message, "image source unavailable");
  }
  img = HTTPImageSource("", "norvix").Fetch("produto", kGuid, {});
  EXPECT_EQ(img.error().message, "image source unavailable");
  img = s.source().Fetch("produto", "x_y", {});
  EXPECT_EQ(img.error().message, "guid inválido: \"x_y\"");
  // Every refusal above came before any network traffic.
  EXPECT_TRUE(s.fake.requests().empty());

  std::string closed;
  {
    // The fake lives only inside this block. Once it is destroyed nothing listens at its address
    // any more, so the fetch below fails in transport without an HTTP status.
    CentralFake gone;
    closed = gone.baseURL();
  }
  img = HTTPImageSource(closed, "norvix").Fetch("produto", kGuid, {});
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(kErrSourceUnavailable));
  // Only the start of the message is compared: it names the method and the URL, while the end is
  // the system's own error text.
  EXPECT_EQ(img.error().message.rfind("image source unavailable: Get \"" + closed + "/imagens/norvix/produto/", 0),
            0u)
      << img.error().message;
}

TEST(ImageSourceSelector, PicksFolderThenServerThenIdle) {
  ScratchDir root;
  fs::create_directories(root.path() / "Arquivos" / "Imagens" / "norvix");
  // This path names Arquivos itself, which exists. The last case below therefore falls to the
  // server because of the database's name, not for want of a folder.
  fs::create_directories(root.path() / "Arquivos" / "Imagens" / "..");
  // The folder wins over the URL when both would do. An empty database gives idle even with a URL,
  // whereas ".." still gives http, and that source then refuses the name in Fetch.
  struct Case {
    std::string path, url, db, name;
  } cases[] = {
      {root.str(), "", "norvix", "fs"},
      {root.str(), "http://pics", "norvix", "fs"},
      {root.str(), "", "other", "idle"},
      {root.str(), "http://pics", "other", "http"},
      {"", "http://pics", "norvix", "http"},
      {root.str(), "http://pics", "", "idle"},
      {"", "", "norvix", "idle"},
      {root.str(), "http://pics", "..", "http"},
  };
  for (const auto& c : cases) EXPECT_EQ(Selector(c.path, c.url, c.db)->Name(), c.name) << c.path << c.url << c.db;

  // Trailing slashes are cut from the URL, because the request path is appended with its own
  // leading slash; left in place they would give "//imagens".
  auto src = Selector("", "http://pics:8080///", "norvix");
  auto* http = dynamic_cast<HTTPImageSource*>(src.get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->BaseURL, "http://pics:8080");
  // The idle source answers every lookup as unavailable, even one with a bad GUID, so a caller
  // needs no null check on what Selector returns.
  auto img = Selector("", "", "")->Fetch("produto", "not a guid", {});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message, "image source unavailable");
  EXPECT_TRUE(img.error().is(kErrSourceUnavailable));
}

}  // namespace
}  // namespace livanto::imagesource
