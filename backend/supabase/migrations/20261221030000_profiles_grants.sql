-- Projects created since late 2026 no longer grant new tables to the API roles; older ones grant
-- them everything. State the one right the program uses, so both end up the same: a signed-in
-- user may read (row-level security keeps it to their own row), nobody may write, and the
-- anonymous role may do nothing at all.
revoke all on table public.profiles from anon, authenticated;
grant select on table public.profiles to authenticated;
