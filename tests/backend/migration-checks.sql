-- Checks of the profiles migration; any failed assertion stops psql with an error.
insert into auth.users (id, email, raw_user_meta_data) values
  ('11111111-1111-1111-1111-111111111111', 'anna@example.nl', '{"naam": "Anna"}'),
  ('22222222-2222-2222-2222-222222222222', 'bert@example.nl', '{"naam": "Bert", "extra": 1}'),
  ('33333333-3333-3333-3333-333333333333', 'zonder@example.nl', '{}');

do $$ begin
  assert (select count(*) from public.profiles) = 3, 'every sign-up gets a profile row';
  assert (select naam from public.profiles where id = '11111111-1111-1111-1111-111111111111') = 'Anna', 'naam from the metadata';
  assert (select email from public.profiles where id = '22222222-2222-2222-2222-222222222222') = 'bert@example.nl', 'email copied';
  assert (select naam from public.profiles where id = '33333333-3333-3333-3333-333333333333') is null, 'no naam stays null';
  assert (select prosecdef and proconfig = array['search_path=""'] from pg_proc where proname = 'handle_new_user'),
    'trigger function is security definer with an empty search path';
  assert (select relrowsecurity from pg_class where oid = 'public.profiles'::regclass), 'row-level security is on';
end $$;

-- Anna, signed in: her own row only.
set role authenticated;
set request.jwt.claim.sub = '11111111-1111-1111-1111-111111111111';
do $$ begin
  assert (select count(*) from public.profiles) = 1, 'a user sees one row';
  assert (select naam from public.profiles) = 'Anna', 'and it is her own';
  assert not exists (select 1 from public.profiles where id = '22222222-2222-2222-2222-222222222222'), 'not Bert''s';
  -- Only reading is granted: every write is refused outright, whether or not a row matches.
  begin
    update public.profiles set naam = 'Anders';
    raise exception 'an update through the API must be refused';
  exception when insufficient_privilege then null;
  end;
  begin
    delete from public.profiles;
    raise exception 'a delete through the API must be refused';
  exception when insufficient_privilege then null;
  end;
  begin
    insert into public.profiles (id, naam, email) values (gen_random_uuid(), 'x', 'x');
    raise exception 'an insert through the API must be refused';
  exception when insufficient_privilege then null;
  end;
end $$;

-- Signed out (anonymous role): nothing.
reset role;
set role anon;
set request.jwt.claim.sub = '';
do $$ begin
  begin
    perform count(*) from public.profiles;
    raise exception 'the anonymous role must not read profiles at all';
  exception when insufficient_privilege then null;
  end;
end $$;

reset role;
do $$ begin
  assert (select naam from public.profiles where id = '11111111-1111-1111-1111-111111111111') = 'Anna', 'still unchanged';
end $$;
delete from auth.users where id = '11111111-1111-1111-1111-111111111111';
do $$ begin
  assert not exists (select 1 from public.profiles where id = '11111111-1111-1111-1111-111111111111'), 'deleting the user deletes the profile';
  assert (select count(*) from public.profiles) = 2;
end $$;
select 'migration checks passed' as result;
