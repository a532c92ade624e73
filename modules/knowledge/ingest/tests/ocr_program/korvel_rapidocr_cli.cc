// Stand-in for the external OCR program the knowledge runtime runs:
//   korvel_rapidocr_cli --json OUT IMAGE MODELDIR
// Without KR_FAKE_OCR_MODE it recognises IMAGE with libtesseract (MODELDIR
// is a tessdata folder, language "eng") and writes one "ocrResult" item per
// text line. The fake modes let the tests drive every path of the bridge:
//   json        write KR_FAKE_OCR_JSON to OUT, exit KR_FAKE_OCR_EXIT (0)
//   exit        exit KR_FAKE_OCR_EXIT without output
//   sleep       sleep KR_FAKE_OCR_SLEEP_MS, then as json
//   grandchild  start a grandchild, write "leader grandchild" pids to
//               KR_FAKE_OCR_PID_FILE, then hang (both)
//   echo        regions: each argv entry, "cwd=...", "fds=0,1,2", "pid=N"
// KR_FAKE_OCR_COPY_TO, when set, receives a copy of IMAGE first (a
// directory: IMAGE's file name is kept). With KR_FAKE_OCR_FAIL_IF set, an
// IMAGE holding that text makes the program exit 3 without output.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

int EnvInt(const char* name, int fallback) {
  const std::string value = Env(name);
  return value.empty() ? fallback : std::atoi(value.c_str());
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

nlohmann::json Item(const std::string& text, int top) {
  return {{"text", text},
          {"location", {{"left", 0}, {"top", top}, {"right", 100}, {"bottom", top + 20}}},
          {"confidence", 0.9}};
}

std::string OpenFds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

int Tesseract(const std::string& out, const std::string& image, const std::string& models) {
  tesseract::TessBaseAPI api;
  if (api.Init(models.c_str(), "eng") != 0) {
    std::cerr << "korvel_rapidocr_cli: cannot load eng from " << models << "\n";
    return 3;
  }
  Pix* pix = pixRead(image.c_str());
  if (pix == nullptr) {
    std::cerr << "korvel_rapidocr_cli: cannot read " << image << "\n";
    return 4;
  }
  api.SetImage(pix);
  nlohmann::json items = nlohmann::json::array();
  if (api.Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    const tesseract::PageIteratorLevel level = tesseract::RIL_TEXTLINE;
    if (it != nullptr) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(level));
        if (text == nullptr) continue;
        std::string line(text.get());
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        it->BoundingBox(level, &left, &top, &right, &bottom);
        items.push_back(
            {{"text", line},
             {"location", {{"left", left}, {"top", top}, {"right", right}, {"bottom", bottom}}},
             {"confidence", it->Confidence(level) / 100.0}});
      } while (it->Next(level));
    }
  }
  api.End();
  pixDestroy(&pix);
  return WriteFile(out, nlohmann::json{{"ocrResult", items}}.dump()) ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  // Tesseract's OpenMP threads spin while they wait: beside a busy test run one
  // line of text took 24 s instead of 0.2 s, past the bridge's time-out. The
  // OpenMP runtime reads its limit when it loads, before main, so the program
  // starts itself again once with one thread (as fast on an idle machine).
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
  }
  if (argc != 5 || std::string(argv[1]) != "--json") {
    std::cerr << "usage: korvel_rapidocr_cli --json OUT IMAGE MODELDIR\n";
    return 64;
  }
  const std::string out = argv[2];
  const std::string image = argv[3];
  const std::string models = argv[4];
  const std::string copy_to = Env("KR_FAKE_OCR_COPY_TO");
  if (!copy_to.empty()) {
    std::error_code ec;
    std::filesystem::path target(copy_to);
    if (std::filesystem::is_directory(target)) target /= std::filesystem::path(image).filename();
    std::filesystem::copy_file(image, target, std::filesystem::copy_options::overwrite_existing,
                               ec);
  }
  const std::string fail_if = Env("KR_FAKE_OCR_FAIL_IF");
  if (!fail_if.empty()) {
    std::ifstream in(image, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(fail_if) != std::string::npos) return 3;
  }
  const std::string mode = Env("KR_FAKE_OCR_MODE");
  if (mode.empty()) return Tesseract(out, image, models);
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(EnvInt("KR_FAKE_OCR_SLEEP_MS", 0)));
  }
  if (mode == "json" || mode == "sleep") {
    WriteFile(out, Env("KR_FAKE_OCR_JSON"));
    return EnvInt("KR_FAKE_OCR_EXIT", 0);
  }
  if (mode == "exit") return EnvInt("KR_FAKE_OCR_EXIT", 0);
  if (mode == "grandchild") {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
    WriteFile(out + ".partial", "{\"ocrResult\":[]}");
    WriteFile(Env("KR_FAKE_OCR_PID_FILE"),
              std::to_string(getpid()) + " " + std::to_string(grandchild) + "\n");
    for (;;) pause();
  }
  if (mode == "echo") {
    nlohmann::json items = nlohmann::json::array();
    int top = 0;
    for (int i = 0; i < argc; ++i) items.push_back(Item(argv[i], top += 40));
    std::error_code ec;
    items.push_back(Item("cwd=" + std::filesystem::current_path(ec).string(), top += 40));
    items.push_back(Item("fds=" + OpenFds(), top += 40));
    items.push_back(Item("pid=" + std::to_string(getpid()), top += 40));
    WriteFile(out, nlohmann::json{{"ocrResult", items}}.dump());
    return 0;
  }
  std::cerr << "korvel_rapidocr_cli: unknown KR_FAKE_OCR_MODE " << mode << "\n";
  return 65;
}
