// ALSA loads the plugins into any process: what they define for the
// dynamic linker must be their entry points and nothing of the bridge
// client they link, or one process's copy could bind to another's.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>

namespace {

// The defined, globally visible names of the file's dynamic symbol table;
// false when it is no 64-bit ELF file with one.
bool exportedNames(const std::string& path, std::set<std::string>& names)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0 || size_t(status.st_size) < sizeof(Elf64_Ehdr)) {
        ::close(fd);
        return false;
    }
    const size_t size = size_t(status.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    const auto* bytes = static_cast<const uint8_t*>(mapped);
    const auto* elf = reinterpret_cast<const Elf64_Ehdr*>(bytes);
    bool found = false;
    if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) == 0 && elf->e_ident[EI_CLASS] == ELFCLASS64 &&
        elf->e_shoff + uint64_t(elf->e_shnum) * sizeof(Elf64_Shdr) <= size) {
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + elf->e_shoff);
        for (unsigned i = 0; i < elf->e_shnum; ++i) {
            const Elf64_Shdr& table = sections[i];
            if (table.sh_type != SHT_DYNSYM || table.sh_link >= elf->e_shnum) continue;
            const Elf64_Shdr& strings = sections[table.sh_link];
            if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) continue;
            found = true;
            const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + table.sh_offset);
            for (size_t k = 0; k < table.sh_size / sizeof(Elf64_Sym); ++k) {
                const Elf64_Sym& s = symbols[k];
                const unsigned bind = ELF64_ST_BIND(s.st_info);
                if (s.st_shndx == SHN_UNDEF || s.st_name >= strings.sh_size) continue;
                if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
                if (ELF64_ST_VISIBILITY(s.st_other) != STV_DEFAULT) continue;
                const char* name = reinterpret_cast<const char*>(bytes + strings.sh_offset + s.st_name);
                names.insert(std::string(name, strnlen(name, strings.sh_size - s.st_name)));
            }
        }
    }
    munmap(mapped, size);
    return found;
}

// The standard library's own templates (and the statics inside them) keep
// the visibility its headers give them, whatever the plugin is compiled
// with.
bool standardLibrary(const std::string& name)
{
    for (const char* prefix : {"_ZNSt", "_ZNKSt", "_ZSt", "_ZZNSt", "_ZZNKSt", "_ZZSt", "_ZGVZNSt"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// What a sanitizer build adds to every module it instruments (the ODR
// markers of its globals, the runtime's hooks): not the plugin's own.
bool sanitizerRuntime(const std::string& name)
{
    for (const char* prefix : {"__odr_asan", "__asan", "__ubsan", "__tsan", "__sanitizer"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

struct PluginCase {
    const char* name;
    const char* path;
    std::set<std::string> entryPoints;
};

void PrintTo(const PluginCase& c, std::ostream* out) { *out << c.name; }

class PluginExportsTest : public ::testing::TestWithParam<PluginCase> {};

TEST_P(PluginExportsTest, OnlyTheEntryPointsAreExported)
{
    std::set<std::string> names;
    ASSERT_TRUE(exportedNames(GetParam().path, names)) << GetParam().path;
    std::set<std::string> ours;
    for (const std::string& name : names) {
        if (!standardLibrary(name) && !sanitizerRuntime(name)) ours.insert(name);
    }
    EXPECT_EQ(ours, GetParam().entryPoints);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, PluginExportsTest,
    ::testing::Values(
        PluginCase{"pcm", VIZIRORA_PCM_MODULE, {"_snd_pcm_vizirora_open", "__snd_pcm_vizirora_open_dlsym_pcm_001"}},
        PluginCase{"ctl", VIZIRORA_CTL_MODULE, {"_snd_ctl_vizirora_open", "__snd_ctl_vizirora_open_dlsym_control_001"}},
        PluginCase{"conf", VIZIRORA_CONF_MODULE,
                   {"vizirora_node_alive", "_vizirora_node_alive_dlsym_config_evaluate_001", "vizirora_nodes_hook",
                    "_vizirora_nodes_hook_dlsym_config_hook_001"}}),
    [](const ::testing::TestParamInfo<PluginCase>& tested) { return std::string(tested.param.name); });

}  // namespace
