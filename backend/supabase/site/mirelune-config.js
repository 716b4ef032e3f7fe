// Fill in for the hosted deployment (the local backend serves its own values instead).
window.MIRELUNE_CONFIG = {
  supabaseUrl: "https://YOUR-PROJECT.supabase.co",
  anonKey: "sb_publishable_YOUR_PUBLISHABLE_KEY",
};
