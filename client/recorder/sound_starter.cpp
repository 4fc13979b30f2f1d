#include "client/recorder/sound_starter.h"

#include <thread>
#include <utility>

#include "client/recorder/recorder.h"

namespace lumivane {
namespace {

class Recording final : public RecordingThread {
  public:
    Recording(Sender<RecorderCommand> commands, std::thread thread)
        : commands_(std::move(commands)), thread_(std::move(thread)) {}
    ~Recording() override {
        commands_.send({RecorderCommand::Stop{}});
        thread_.join();
    }

    void switch_source(SourceId source) override {
        if (source.kind == SourceKind::Window) {
            commands_.send({RecorderCommand::WindowChanged{source.handle}});
        }
    }

  private:
    Sender<RecorderCommand> commands_;
    std::thread thread_;
};

class Starter final : public SoundStarter {
  public:
    explicit Starter(SoundStarterParts parts) : parts_(std::move(parts)) {}

    Result<std::unique_ptr<RecordingThread>> start(const SoundChoices& choices, SourceId source,
                                                   int64_t stream_origin,
                                                   AudioPacketSink packets) override {
        std::optional<uint32_t> window_owner;
        if (source.kind == SourceKind::Window && choices.mode == AudioMode::ThisAppOnly &&
            parts_.window_owner) {
            window_owner = parts_.window_owner(source.handle);
        }
        std::vector<AudioSourceSpec> list =
            build_source_list(choices, window_owner, parts_.own_process_id, parts_.list_processes);
        if (list.empty()) {
            return std::unique_ptr<RecordingThread>();
        }
        Channel<Status> answers;
        Channel<RecorderCommand> commands;
        Sender<RecorderCommand> command_sender = commands.sender();
        RecorderArguments arguments{answers.sender(),      std::move(commands),
                                    std::move(list),       std::move(packets),
                                    stream_origin,         choices.include_discord,
                                    parts_.own_process_id, parts_.capture,
                                    parts_.list_processes, parts_.window_owner};
        std::thread thread([arguments = std::move(arguments)]() mutable {
            (void)run_recorder(std::move(arguments));
        });
        std::optional<Status> answer = answers.receive();
        if (!answer || !*answer) {
            // After a failed answer the thread is already on its way out.
            thread.join();
            return fail(answer ? answer->error() : std::string("The sound stopped as it started"));
        }
        return std::unique_ptr<RecordingThread>(
            std::make_unique<Recording>(std::move(command_sender), std::move(thread)));
    }

  private:
    SoundStarterParts parts_;
};

}  // namespace

std::shared_ptr<SoundStarter> make_sound_starter(SoundStarterParts parts) {
    return std::make_shared<Starter>(std::move(parts));
}

}  // namespace lumivane
