import type { Ref } from "vue";
import { inShell, invoke } from "../shell/bridge";
import { Channel } from "../shell/channel";
import { isDownloadProgress, type DownloadProgress, type UpdateInfo } from "../shell/protocol";
import { useState } from "../state";

export interface SelfUpdate {
  update: Ref<UpdateInfo | null>;
  installing: Ref<boolean>;
  got: Ref<number>;
  size: Ref<number>;
  look: () => Promise<void>;
  install: () => Promise<void>;
}

export function useSelfUpdate(): SelfUpdate {
  const update = useState<UpdateInfo | null>("self-update", () => null);
  const installing = useState<boolean>("self-update-installing", () => false);
  const got = useState<number>("self-update-got", () => 0);
  const size = useState<number>("self-update-size", () => 0);

  async function look(): Promise<void> {
    if (!inShell()) return;
    try {
      update.value = await invoke("self_update_check");
    } catch (e) {
      // A feed that cannot be read now may be readable at the next look; the banner stays as it is.
      console.warn("[лаунчер] проверка обновления:", e);
    }
  }

  async function install(): Promise<void> {
    if (update.value === null) return;
    installing.value = true;
    // Each press starts without a size: the last attempt's would show until the first message.
    got.value = 0;
    size.value = 0;
    try {
      const progress = new Channel<DownloadProgress>();
      progress.onmessage = (m) => {
        if (!isDownloadProgress(m)) return;
        got.value = m.got;
        // A new download source starts with an unknown length: the banner falls back to its lead.
        size.value = m.size ?? 0;
      };
      await invoke("self_update_install", { progress });
      // The installer normally ends this process before the command answers; an answer means the
      // shell should bring the launcher back itself. Awaited, unlike a plain restart: a refused
      // restart is the user's failure to see, and the button stays busy until the shell answers.
      await invoke("plugin:process|restart");
    } finally {
      installing.value = false;
    }
  }

  return { update, installing, got, size, look, install };
}
