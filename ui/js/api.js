// Calls into the program. window.mirelune is injected by the window, or defined by bridge.js in
// browser mode.
import { toast } from './toast.js';

const ACTIONS = {
  get_init_state: 'Het laden van de beginstatus',
  sign_up: 'Het aanmaken van het account',
  sign_in: 'Het inloggen',
  request_password_reset: 'Het aanvragen van de herstelmail',
  sign_out: 'Het afmelden',
  get_state: 'Het ophalen van de gegevens',
  toggle_inbox_folder: 'Het (de)selecteren van de map',
  add_inbox_folder: 'Het toevoegen van de map',
  remove_inbox_folder: 'Het verwijderen van de map',
  add_category: 'Het toevoegen van de categorie',
  remove_category: 'Het verwijderen van de categorie',
  change_category_location: 'Het wijzigen van de locatie',
  start_analyze: 'Het starten van de analyse',
  cancel_analyze: 'Het annuleren van de analyse',
  confirm_review: 'Het bevestigen van de voorstellen',
  cancel_review: 'Het annuleren van de controle',
  rename_selection: 'Het opnieuw vragen',
  undo: 'Het ongedaan maken',
  get_settings: 'Het ophalen van de opties',
  save_setting: 'Het opslaan van de optie',
  select_output_folder: 'Het kiezen van de uitvoermap',
  clear_output_folder: 'Het wissen van de uitvoermap',
  clear_processed: 'Het wissen van de verwerkte foto\'s',
  get_log: 'Het ophalen van het activiteitenlogboek',
  get_thumbnail: 'Het laden van het voorbeeld',
  open_folder: 'Het openen van de map',
  save_review: 'Het bewaren van de controle',
  get_review: 'Het ophalen van de bewaarde controle',
  restore_review: 'Het terughalen van de voorstellen',
  apply_name_options: 'Het aanpassen van de namen',
  get_history: 'Het ophalen van de geschiedenis',
  undo_moves: 'Het terugzetten uit de geschiedenis',
};

export function errorText(error) {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return 'onbekende fout';
}

// The plain call: a Promise that rejects on any failure.
export function rawCall(method, ...args) {
  const bridge = window.mirelune;
  if (!bridge || typeof bridge.call !== 'function') {
    return Promise.reject(new Error('de verbinding met het programma ontbreekt'));
  }
  try {
    return Promise.resolve(bridge.call(method, ...args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// A page action: a failure is shown to the user and answered as { ok: false }.
export async function call(method, ...args) {
  try {
    return { ok: true, value: await rawCall(method, ...args) };
  } catch (error) {
    const action = ACTIONS[method] ?? `De actie "${method}"`;
    toast(`${action} is mislukt: ${errorText(error)}`, 'error');
    return { ok: false, error };
  }
}
