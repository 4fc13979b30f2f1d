/*
 * Test helpers for capture tests. decode_opus turns encoded packets back into interleaved stereo
 * floats. TonePlayer launches an external tone program outside the test's process tree and waits
 * until it reports its streams playing, reading "root PID" and "playing N" lines from its stdout.
 * RenamedPlayer copies the tone program under another name in a temporary folder, so its process
 * gets that name.
 */
#include "client/audio_in/linux/test_support/tone.h"

#include <fcntl.h>
#include <opus/opus.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "client/opus/opus_error.h"

namespace lumivane::test {

// One decoder decodes the packets in order, so its state carries across them. opus_decode_float
// returns frames per channel, so frames * 2 interleaved floats are appended. frame has room for
// 5760 stereo frames, the limit passed in. Any decode error ends the whole call with that error.
Result<std::vector<float>> decode_opus(const std::vector<std::vector<uint8_t>>& packets) {
    int error = OPUS_OK;
    std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(
        opus_decoder_create(48000, 2, &error), opus_decoder_destroy);
    if (!decoder) {
        return fail(opus_error_text(error));
    }
    std::vector<float> samples;
    std::vector<float> frame(5760 * 2);
    for (const std::vector<uint8_t>& packet : packets) {
        const int frames =
            opus_decode_float(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                              frame.data(), 5760, 0);
        if (frames < 0) {
            return fail(opus_error_text(frames));
        }
        samples.insert(samples.end(), frame.begin(), frame.begin() + frames * 2);
    }
    return samples;
}

Result<std::unique_ptr<TonePlayer>> TonePlayer::start(const ToneOptions& options) {
    std::vector<std::string> args{options.program, "--frequency", std::to_string(options.frequency),
                                  "--amplitude", std::to_string(options.amplitude)};
    if (options.sink) {
        args.insert(args.end(), {"--sink", *options.sink});
    }
    if (options.child_frequency) {
        args.insert(args.end(), {"--child-frequency", std::to_string(*options.child_frequency)});
    }
    if (options.application_name) {
        args.insert(args.end(), {"--name", *options.application_name});
    }
    std::vector<char*> argv;
    // argv points into args, which stays alive through fork and execv.
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int pipe_ends[2];
    // O_CLOEXEC keeps the read end out of the player. The player keeps the write end only through
    // its stdout copy, because dup2 clears close-on-exec.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return fail(std::string("pipe failed"));
    }
    // The player is the test's grandchild, reparented once the middle process exits: a separate
    // application, not part of the test's own process tree.
    const pid_t middle = fork();
    if (middle < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return fail(std::string("fork failed"));
    }
    if (middle == 0) {
        const pid_t player = fork();
        if (player == 0) {
            setpgid(0, 0);  // one group: stopping the player stops its child too
            dup2(pipe_ends[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            // 127 tells that execv failed.
            _exit(127);
        }
        _exit(player > 0 ? 0 : 1);
    }
    // Closing the test's write end lets read see end of file once the player side has closed it.
    close(pipe_ends[1]);
    int middle_status = 0;
    // Reaps the middle process, which exits at once, so no zombie is left.
    waitpid(middle, &middle_status, 0);
    // The pid stays 0 until a "root" line arrives, and the destructor kills only a positive one.
    std::unique_ptr<TonePlayer> player(new TonePlayer(0, pipe_ends[0]));
    const size_t expected = options.child_frequency ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string pending;
    // Waits at most 5 s in all. Lines may arrive split across reads, so pending keeps the
    // unfinished part.
    while (player->playing_.size() < expected) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{player->output_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return fail("the tone player did not start playing: " + options.program);
        }
        char buffer[256];
        const ssize_t got = read(player->output_, buffer, sizeof buffer);
        if (got <= 0) {
            return fail("the tone player ended: " + options.program);
        }
        pending.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;
             pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line.starts_with("root ")) {
                player->pid_ = std::atoi(line.c_str() + 5);
            } else if (line.starts_with("playing ")) {
                player->playing_.push_back(std::atoi(line.c_str() + 8));
            }
        }
    }
    return player;
}

TonePlayer::~TonePlayer() {
    if (pid_ > 0) {
        // The negative pid signals the whole group the player leads after setpgid, and the second
        // call signals the player itself.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
    }
    close(output_);
}

Result<std::unique_ptr<RenamedPlayer>> RenamedPlayer::make(const std::string& name) {
    std::string folder = (std::filesystem::temp_directory_path() / "lumivane-tone-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so folder becomes the real path.
    if (!mkdtemp(folder.data())) {
        return fail(std::string("cannot make a temporary folder"));
    }
    const std::string path = folder + "/" + name;
    std::error_code error;
    // On failure the new folder is removed before returning.
    std::filesystem::copy_file(LUMIVANE_TONE_PLAYER, path, error);
    if (error) {
        std::filesystem::remove_all(folder, error);
        return fail("cannot copy the tone player: " + error.message());
    }
    // Makes the copy executable.
    chmod(path.c_str(), 0755);
    return std::unique_ptr<RenamedPlayer>(new RenamedPlayer(folder, path));
}

RenamedPlayer::~RenamedPlayer() {
    std::error_code error;
    // Removes the folder along with the copy; errors are ignored.
    std::filesystem::remove_all(folder_, error);
}

}  // namespace lumivane::test
