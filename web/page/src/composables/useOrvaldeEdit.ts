import { useGame } from "../stores/useGame";
import {
  orvaldeDefault,
  useOrvaldeSettings,
  type Orvalde,
  type OrvaldeField,
} from "../stores/useOrvaldeSettings";
import { toastSaveFailure } from "../lib/toastSaveFailure";

/** The fields of the record that are switches. */
export type OrvaldeSwitch = { [K in OrvaldeField]: Orvalde[K] extends boolean ? K : never }[OrvaldeField];

// Copies one default into a patch; a generic key keeps the field's type, so no cast is needed.
function defaultInto<K extends OrvaldeField>(patch: Partial<Orvalde>, field: K) {
  patch[field] = orvaldeDefault[field];
}

/** The second game's record as its pages edit it: every change is stored at once, and a refused
 * one shows its toast while the store puts back what it held. Controls are locked while a
 * launched game runs. */
export function useOrvaldeEdit() {
  const { orvalde, save } = useOrvaldeSettings();
  const { playing } = useGame();

  function apply(patch: Partial<Orvalde>) {
    save({ ...orvalde.value, ...patch }).catch(toastSaveFailure);
  }

  function set<K extends OrvaldeField>(field: K, value: Orvalde[K]) {
    const patch: Partial<Orvalde> = {};
    patch[field] = value;
    apply(patch);
  }

  function reset(fields: readonly OrvaldeField[]) {
    const patch: Partial<Orvalde> = {};
    for (const f of fields) defaultInto(patch, f);
    apply(patch);
  }

  return { orvalde, playing, apply, set, reset };
}
