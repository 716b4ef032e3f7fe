-- Profiles: one row per account, filled from the sign-up's metadata. A user reads only their own
-- row; nobody writes rows through the API: the sign-up trigger is the only writer.
create table public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  naam text,
  email text
);

alter table public.profiles enable row level security;

create policy "Eigen profiel lezen" on public.profiles
  for select to authenticated
  using ((select auth.uid()) = id);

-- Runs as its owner so it may write past row-level security; the empty search path makes every
-- name in it explicit, so no schema on the caller's path can stand in for one.
create function public.handle_new_user()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
  insert into public.profiles (id, naam, email)
  values (new.id, new.raw_user_meta_data ->> 'naam', new.email);
  return new;
end;
$$;

create trigger on_auth_user_created
  after insert on auth.users
  for each row execute function public.handle_new_user();
